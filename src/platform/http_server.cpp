#include "platform/http_server.h"

#include <httplib.h>

#include <future>
#include <thread>

#include "base/text.h"

namespace velkor::platform {

// Shared with the listening thread, so that a thread left running after stop's
// grace never outlives what it uses.
struct HttpServer::State {
    httplib::Server server;
    RequestHandler handler;
    int port = 0;
    std::future<void> listening;
    bool stopped = false;
};

namespace {

ServerRequest toRequest(const httplib::Request& req) {
    ServerRequest request{.method = req.method, .path = req.path, .body = req.body};
    // From the target alone: the library files a form body's fields among the
    // query's, and a form posted by any page could then pass as the query.
    httplib::Params query;
    if (const auto mark = req.target.find('?'); mark != std::string::npos) {
        httplib::detail::parse_query_text(req.target.substr(mark + 1), query);
    }
    for (const auto& [name, value] : query) request.query.emplace(name, value); // keeps the first
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    return request;
}

void answer(const ServerResponse& response, httplib::Response& res) {
    res.status = response.status;
    for (const auto& [name, value] : response.headers) res.set_header(name, value);
    res.set_content(response.body, response.contentType);
}

// The listening socket is never shared: the library's defaults would let another
// program bind the same port beside ours (SO_REUSEPORT on POSIX; on Windows its
// SO_REUSEADDR makes the exclusive option fail) and receive the page's requests.
void exclusiveSocket(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes); // only a quick restart after TIME_WAIT
#endif
}

} // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldAscii(key, name)) return value;
    }
    return std::nullopt;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(int port, RequestHandler handler, ServerLimits limits) {
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    auto& server = state->server;
    server.set_socket_options(exclusiveSocket);
    server.set_read_timeout(limits.readTimeout);
    server.set_payload_max_length(limits.maxBody);
    // One request per connection: the library gives each open connection a
    // worker for as long as it stays open, so a few idle keep-alive connections
    // (or a browser's spare ones) would leave polls waiting. On the loopback a
    // new connection costs next to nothing.
    server.set_keep_alive_max_count(1);
    const auto serve = [raw = state.get()](const httplib::Request& req, httplib::Response& res) {
        ServerResponse response;
        try {
            response = raw->handler(toRequest(req));
        } catch (...) {
            response = ServerResponse{.status = 500, .body = "internal error\n"};
        }
        answer(response, res);
    };
    // Every method reaches the handler, which decides what each path accepts.
    server.Get(".*", serve);
    server.Post(".*", serve);
    server.Put(".*", serve);
    server.Delete(".*", serve);
    server.Patch(".*", serve);
    server.Options(".*", serve);

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return fail("listen 127.0.0.1:" + std::to_string(port) + ": the port cannot be used");
    state->port = bound;
    state->listening = std::async(std::launch::async, [raw = state.get()] { raw->server.listen_after_bind(); });
    // A stop that came before the thread runs would be lost (and a second one is
    // not allowed), so the server is handed out only once it runs.
    while (!server.is_running() &&
           state->listening.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() { stop(std::chrono::seconds(2)); }

int HttpServer::port() const { return state_->port; }

void HttpServer::stop(Clock::duration grace) {
    if (state_->stopped) return;
    state_->stopped = true;
    state_->server.stop();
    // The listening thread ends once requests in progress are done; past the
    // grace it is left to finish, with its own reference to what it uses.
    if (state_->listening.wait_for(grace) != std::future_status::ready) {
        std::thread([state = state_] { state->listening.wait(); }).detach();
    }
}

} // namespace velkor::platform
