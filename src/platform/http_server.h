#pragma once
// A small HTTP server on the loopback interface, for the local page and its API.
// The HTTP library behind it (which includes <windows.h>) stays in this layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkor::platform {

// How a streamed body's reading ended.
enum class BodyEnd {
    whole,    // every byte arrived
    tooLarge, // it passed ServerLimits::maxStreamedBody
    cut,      // the client went away, stalled or was too slow (ServerLimits::minStreamedRate)
    stopped,  // the handler's piece callback returned false
};

// Reads a streamed body, handing each piece to piece as it arrives, until the body
// ends or piece returns false. Once per request: a second call reads nothing and
// answers cut.
using BodyReader = std::function<BodyEnd(const std::function<bool(std::string_view)>& piece)>;

struct ServerRequest {
    std::string method;
    std::string path;                                        // without the query
    std::map<std::string, std::string> query;                // decoded; the first of repeated names
    std::vector<std::pair<std::string, std::string>> headers; // as received
    std::string body;          // empty on a streamed route
    std::string remoteAddress; // the peer's IP address
    // Left false by the listener: set by a server that believes a reverse proxy in
    // front of it, when that proxy says the client reached it over TLS.
    bool clientHttps = false;
    // On a streamed route (ServerLimits::streamed), how the handler reads the body;
    // empty on every other route.
    BodyReader readBody;

    // The first header of that name (compared without regard to case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ServerResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is this file's content instead, streamed from the disk a
    // piece at a time with its length announced; a file that cannot be read is
    // answered 500.
    std::string bodyFile;
};

// The query of a request target ("/path?a=1&b=x%20y"), decoded, with the first of
// repeated names and without a name that decodes to nothing: what
// ServerRequest::query holds.
[[nodiscard]] std::map<std::string, std::string> queryOf(std::string_view target);

// Called on one of the server's threads per request, several at once. An
// exception it lets out is answered 500.
using RequestHandler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerLimits {
    // A client that has not delivered its whole request (header and body) this long
    // after its first byte is disconnected, however it trickles it; one that sends
    // nothing at all is disconnected after as long.
    std::chrono::seconds readTimeout{10};
    // Its header (and over TLS, the handshake before it) must be whole within this
    // of its first byte (at most readTimeout); until then it waits without a
    // thread (POSIX), but holds a socket.
    std::chrono::seconds headerTimeout{10};
    // A TLS handshake not done this long after its first byte is given up.
    std::chrono::seconds handshakeTimeout{5};
    // Connections served at once, each on a thread of its own; more wait their turn.
    // A connection whose header is not whole yet (over TLS: its handshake neither)
    // takes no thread (POSIX): it waits apart, watched with every other such one,
    // and one silent for readTimeout is closed.
    std::size_t maxConnections = 512;
    // Connections open at once from one peer address, waiting or served: the newest
    // past it is closed at once, so that one client with thousands of connections
    // cannot take every thread (or every file descriptor) from the others. 0: no
    // bound (the loopback page, whose every client is its one user).
    std::size_t maxPerAddress = 0;
    // Larger bodies are refused with 413 before the handler sees them; on a server
    // with streamed routes, one announced well over it before a byte of it is read.
    std::size_t maxBody = 1024 * 1024;
    // Routes whose body the handler reads itself, a piece at a time, instead of
    // whole into memory (ServerRequest::readBody): uploads of large files. Every
    // other route keeps maxBody and readTimeout.
    std::function<bool(std::string_view method, std::string_view path)> streamed;
    // When set, a request that announces a body (a length above 0, or chunks) on a
    // method and path for which this answers false is refused with 404 before a
    // byte of its body is read: what no route would read costs nothing.
    std::function<bool(std::string_view method, std::string_view path)> takesBody;
    // A streamed body announced larger than this is refused with 413 before the
    // handler is called; one that grows past it unannounced ends tooLarge.
    std::uint64_t maxStreamedBody = 4ull * 1024 * 1024 * 1024;
    // A large upload cannot arrive whole within readTimeout, so a streamed body is
    // held to a pace instead: each read waits at most readTimeout, and once
    // readTimeout has passed since the handler began reading, the body must average
    // at least this many bytes a second. A client trickling it is cut off all the same.
    std::size_t minStreamedRate = 32 * 1024;
    // The address listened on: the loopback unless a server for other machines
    // asks for another ("0.0.0.0": every interface).
    std::string host = "127.0.0.1";
    // When set, the server speaks TLS with this certificate (PEM, followed by its
    // chain) and key (PEM); the POSIX build only.
    std::string tlsCertFile;
    std::string tlsKeyFile;
};

class HttpServer {
public:
    // Listens on limits.host at port (0: any free port), and serves handler until
    // stop. Errors: the port cannot be bound.
    [[nodiscard]] static Result<std::unique_ptr<HttpServer>> start(int port, RequestHandler handler,
                                                                   ServerLimits limits = {});
    ~HttpServer(); // stop(2 s)
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] int port() const;

    // Connections open now, waiting for their first bytes or served, until the
    // server has closed them.
    [[nodiscard]] std::size_t openConnections() const;

    // Reads the TLS certificate and key files again: handshakes from now on present
    // the new ones. On an error (no TLS, unreadable or mismatched files) the old
    // ones stay.
    [[nodiscard]] Result<void> reloadTls();

    // Stops accepting and gives requests in progress up to grace to finish; a
    // request still running after that is left to end on its own.
    void stop(Clock::duration grace);

    struct State;

private:
    explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace velkor::platform
