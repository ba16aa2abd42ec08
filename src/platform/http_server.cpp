#include "platform/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "base/text.h"
#include "platform/connection_threads.h"
#include "platform/fs.h"
#include "platform/request_deadline.h"
#include "platform/tls_server.h"

namespace velkor::platform {

namespace {

// A connection's socket, as the library's own stream but with every read held to
// the request's deadline. The library's read limit applies to each read alone, so
// a client trickling a byte now and then would keep its connection, and a thread,
// for as long as it liked.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, const detail::RequestDeadline& deadline, std::chrono::seconds writeLimit)
        : sock_(sock), deadline_(deadline), writeLimit_(writeLimit) {}

    bool is_readable() const override {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_.readUntil() - Clock::now()).count();
        return left > 0 && httplib::detail::select_read(sock_, left / 1000000, left % 1000000) > 0;
    }
    bool is_writable() const override { return httplib::detail::select_write(sock_, writeLimit_.count(), 0) > 0; }

    // The library reads a header a byte at a time, so the socket is read a buffer
    // at a time.
    ssize_t read(char* ptr, size_t size) override {
        if (next_ == end_) {
            if (!is_readable()) return -1;
            const auto got = httplib::detail::read_socket(sock_, buffer_.data(), buffer_.size(), CPPHTTPLIB_RECV_FLAGS);
            if (got <= 0) return got;
            next_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const auto n = std::min(size, end_ - next_);
        std::memcpy(ptr, buffer_.data() + next_, n);
        next_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        httplib::detail::get_remote_ip_and_port(sock_, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        httplib::detail::get_local_ip_and_port(sock_, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    socket_t sock_;
    const detail::RequestDeadline& deadline_;
    std::chrono::seconds writeLimit_;
    std::array<char, 4096> buffer_{};
    std::size_t next_ = 0;
    std::size_t end_ = 0;
};

// One request per connection: the library would give each open connection a
// thread for as long as it stays open, so a few idle keep-alive connections (or a
// browser's spare ones) could leave polls waiting. On the loopback a new
// connection costs next to nothing.
class LoopbackServer final : public httplib::Server {
public:
    explicit LoopbackServer(const ServerLimits& limits)
        : headerLimit_(limits.headerTimeout), readLimit_(limits.readTimeout) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        return detail::admit(sock, [this](socket_t parked, Clock::time_point firstByte) {
            return serveConnection(parked, firstByte);
        });
    }

    // The request's deadline runs from its first byte: until then the connection
    // waited without a thread, and no longer than the same limit, and until its
    // header was whole, no longer than the header's.
    bool serveConnection(socket_t sock, Clock::time_point firstByte) {
        detail::RequestDeadline deadline(firstByte, headerLimit_, readLimit_);
        bool served = false;
        // Even the wait for the first byte is one read held to the deadline: the
        // library's own wait for it would wake a hundred times a second.
        if (svr_sock_ != INVALID_SOCKET) {
            DeadlineStream stream(sock, deadline, std::chrono::seconds(write_timeout_sec_));
            const detail::ServingDeadline serving(deadline);
            bool closed = false;
            served = process_request(stream, true, closed, nullptr);
        }
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
        return served;
    }

    std::chrono::seconds headerLimit_;
    std::chrono::seconds readLimit_;
};

ServerRequest toRequest(const httplib::Request& req, std::string body) {
    ServerRequest request{.method = req.method, .path = req.path, .body = std::move(body), .remoteAddress = req.remote_addr};
    // From the target alone: the library files a form body's fields among the
    // query's, and a form posted by any page could then pass as the query.
    request.query = queryOf(req.target);
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    return request;
}

// A streamed route's body, read for its handler at the pace and within the size the
// limits set.
class StreamedBody {
public:
    StreamedBody(const httplib::ContentReader& reader, const ServerLimits& limits) : reader_(reader), limits_(limits) {}

    BodyEnd read(const std::function<bool(std::string_view)>& piece) {
        if (used_) return BodyEnd::cut;
        used_ = true;
        if (detail::servingDeadline != nullptr) detail::servingDeadline->holdEachRead(limits_.readTimeout);
        const auto started = Clock::now();
        std::uint64_t total = 0;
        auto end = BodyEnd::whole;
        const bool whole = reader_([&](const char* data, size_t size) {
            total += size;
            if (total > limits_.maxStreamedBody) end = BodyEnd::tooLarge;
            else if (tooSlow(total, Clock::now() - started)) end = BodyEnd::cut;
            else if (!piece(std::string_view(data, size))) end = BodyEnd::stopped;
            return end == BodyEnd::whole;
        });
        if (whole) return BodyEnd::whole;
        return end == BodyEnd::whole ? BodyEnd::cut : end; // the library's read failed: the client is gone
    }

private:
    bool tooSlow(std::uint64_t total, Clock::duration elapsed) const {
        if (elapsed < limits_.readTimeout) return false;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        return static_cast<double>(total) < seconds * static_cast<double>(limits_.minStreamedRate);
    }

    const httplib::ContentReader& reader_;
    const ServerLimits& limits_;
    bool used_ = false;
};

// The status that refuses a streamed body before its handler is called, 0 when
// none does. An announced length over the limit is refused before a byte of it is
// read, so a client cannot make the server swallow gigabytes first.
int refusedStreamed(const httplib::Request& req, const ServerLimits& limits) {
    if (req.is_multipart_form_data()) return 415; // the library would parse it into parts
    if (req.has_header("Content-Length") &&
        req.get_header_value<std::uint64_t>("Content-Length") > limits.maxStreamedBody) {
        return 413;
    }
    return 0;
}

// What a body announced over maxBody may exceed it by and still be read (and
// thrown away) before the 413: a client that sends its whole body before it reads
// the answer then still reads it, instead of a reset connection. Past this the
// refusal comes before a byte of the body is read.
constexpr std::uint64_t drainedExcess = 64 * 1024;

// Reads any other route's body whole, as the library reads it for a route without
// a content reader: a body announced over maxBody is refused with 413 (read and
// thrown away first only when it is barely over); a multipart form's parts are not
// the body. Returns the refusing status, 0 when the body was read.
int readWhole(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t maxBody,
              std::string& body) {
    if (req.is_multipart_form_data()) {
        const bool read = reader([](const httplib::MultipartFormData&) { return true; },
                                 [](const char*, size_t) { return true; });
        return read ? 0 : 400;
    }
    const auto announced =
        req.has_header("Content-Length") ? req.get_header_value<std::uint64_t>("Content-Length") : std::uint64_t{0};
    const bool announcedTooLarge = announced > maxBody;
    if (announcedTooLarge && announced - maxBody > drainedExcess) return 413;
    bool tooLarge = announcedTooLarge;
    const bool read = reader([&](const char* data, size_t size) {
        if (announcedTooLarge) return true; // thrown away
        tooLarge = body.size() + size > maxBody;
        if (!tooLarge) body.append(data, size);
        return !tooLarge;
    });
    if (tooLarge) return 413;
    return read ? 0 : 400;
}

// Streams a file a piece at a time: the memory a download takes does not grow
// with the file.
bool answerWithFile(const ServerResponse& response, httplib::Response& res) {
    auto file = ReadOnlyFile::open(response.bodyFile);
    if (!file) return false;
    const auto size = file->size();
    if (!size) return false;
    // One buffer for the whole download, refilled piece after piece.
    struct Stream {
        ReadOnlyFile file;
        std::string buffer = std::string(256 * 1024, '\0');
    };
    auto stream = std::make_shared<Stream>(Stream{std::move(*file)});
    res.set_content_provider(static_cast<size_t>(*size), response.contentType,
                             [stream, total = *size](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const auto n = std::min<std::uint64_t>({length, stream->buffer.size(), total - offset});
                                 const std::span<char> piece(stream->buffer.data(), static_cast<std::size_t>(n));
                                 return stream->file.readInto(offset, piece) && sink.write(piece.data(), piece.size());
                             });
    return true;
}

void answer(const ServerResponse& response, httplib::Response& res) {
    res.status = response.status;
    for (const auto& [name, value] : response.headers) res.set_header(name, value);
    if (response.bodyFile.empty()) {
        res.set_content(response.body, response.contentType);
    } else if (!answerWithFile(response, res)) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
    }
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

// Shared with the listening thread, so that a thread left running after stop's
// grace never outlives what it uses.
struct HttpServer::State {
    std::unique_ptr<httplib::Server> server;
    std::function<Result<void>()> reloadTls; // empty: plain HTTP
    RequestHandler handler;
    ServerLimits limits;
    int port = 0;
    std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
    std::future<void> listening;
    bool stopped = false;
};

std::map<std::string, std::string> queryOf(std::string_view target) {
    httplib::Params pairs;
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
        httplib::detail::parse_query_text(std::string(target.substr(mark + 1)), pairs);
    }
    std::map<std::string, std::string> query;
    for (const auto& [name, value] : pairs) {
        // The library skips an empty name but decodes "%uD800" (a lone surrogate)
        // to nothing, which would make one of a name spelled with it alone.
        if (!name.empty()) query.emplace(name, value); // keeps the first
    }
    return query;
}

std::optional<std::string> ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldAscii(key, name)) return value;
    }
    return std::nullopt;
}

namespace {

void respond(HttpServer::State& state, const ServerRequest& request, httplib::Response& res) {
    ServerResponse response;
    try {
        response = state.handler(request);
    } catch (...) {
        response = ServerResponse{.status = 500, .body = "internal error\n"};
    }
    answer(response, res);
}

// With streamed routes, every body is read through a content reader, which the
// library offers per path pattern only; so the streamed routes are told apart
// here, and every other route's body is read whole as before.
void serveStreamedRoutes(HttpServer::State& state) {
    const auto& limits = state.limits;
    state.server->set_payload_max_length(
        static_cast<std::size_t>(std::max<std::uint64_t>(limits.maxBody, limits.maxStreamedBody)));
    const auto serve = [raw = &state](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
        const auto& limits = raw->limits;
        if (!limits.streamed(req.method, req.path)) {
            std::string body;
            if (const int refused = readWhole(req, reader, limits.maxBody, body)) {
                res.status = refused;
                return;
            }
            respond(*raw, toRequest(req, std::move(body)), res);
            return;
        }
        if (const int refused = refusedStreamed(req, limits)) {
            res.status = refused;
            return;
        }
        StreamedBody body(reader, limits);
        auto request = toRequest(req, {});
        request.readBody = [&body](const std::function<bool(std::string_view)>& piece) { return body.read(piece); };
        respond(*raw, request, res);
    };
    state.server->Post(".*", serve);
    state.server->Put(".*", serve);
    state.server->Delete(".*", serve);
    state.server->Patch(".*", serve);
}

} // namespace

// The library's server for these limits: plain HTTP held to one deadline per
// request, or TLS.
Result<void> makeServer(HttpServer::State& state, const ServerLimits& limits) {
    if (limits.tlsCertFile.empty()) {
        state.server = std::make_unique<LoopbackServer>(limits);
    } else {
        auto tls = detail::makeTlsListener(limits, detail::admit);
        if (!tls) return fail(tls.error());
        state.server = std::move(tls->server);
        state.reloadTls = std::move(tls->reload);
        // Browsers that once reached the panel over TLS never try it in the clear.
        state.server->set_default_headers({{"Strict-Transport-Security", "max-age=31536000"}});
    }
    const detail::ConnectionLimits connections{.threads = limits.maxConnections, .quiet = limits.readTimeout,
                                               .header = std::min(limits.headerTimeout, limits.readTimeout),
                                               .perAddress = limits.maxPerAddress,
                                               .open = detail::openConnectionBudget(),
                                               .openNow = state.open};
    state.server->new_task_queue = [connections] { return detail::newConnectionThreads(connections); };
    state.server->set_keep_alive_max_count(1); // a thread per open connection, as above
    return {};
}

namespace {

// The methods the handler is given; the library reads the body of some others
// (PRI) whole into memory, under a limit raised for the streamed routes.
bool routedMethod(std::string_view method) {
    static constexpr std::array<std::string_view, 7> routed = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    return std::find(routed.begin(), routed.end(), method) != routed.end();
}

// Whether the library will read a body for this request: it reads none for the
// other methods, whatever their headers say.
bool announcesBody(const httplib::Request& req) {
    static constexpr std::array<std::string_view, 4> reading = {"POST", "PUT", "PATCH", "DELETE"};
    if (std::find(reading.begin(), reading.end(), req.method) == reading.end()) return false;
    const auto length = req.get_header_value("Content-Length");
    return req.has_header("Transfer-Encoding") || (!length.empty() && length.find_first_not_of('0') != std::string::npos);
}

// Runs once the header has been read and before a byte of the body is: the rest
// of the request gets the whole deadline, and a method no route serves, or a body
// no route takes, is refused unread.
httplib::Server::HandlerResponse headerRead(const ServerLimits& limits, const httplib::Request& req,
                                            httplib::Response& res) {
    if (detail::servingDeadline != nullptr) detail::servingDeadline->headerDone();
    if (!routedMethod(req.method)) {
        res.status = 400; // as the library answers a method it has no handlers for
        return httplib::Server::HandlerResponse::Handled;
    }
    if (limits.takesBody && announcesBody(req) && !limits.takesBody(req.method, req.path)) {
        res.status = 404;
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

} // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(int port, RequestHandler handler, ServerLimits limits) {
    auto state = std::make_shared<State>();
    if (auto made = makeServer(*state, limits); !made) return fail(made.error());
    state->handler = std::move(handler);
    state->limits = std::move(limits);
    auto& server = *state->server;
    server.set_socket_options(exclusiveSocket);
    server.set_read_timeout(state->limits.readTimeout); // also each socket's own receive limit
    server.set_payload_max_length(state->limits.maxBody);
    server.set_pre_routing_handler([raw = state.get()](const httplib::Request& req, httplib::Response& res) {
        return headerRead(raw->limits, req, res);
    });
    // Every method reaches the handler, which decides what each path accepts.
    const auto serve = [raw = state.get()](const httplib::Request& req, httplib::Response& res) {
        respond(*raw, toRequest(req, req.body), res);
    };
    server.Get(".*", serve);
    server.Post(".*", serve);
    server.Put(".*", serve);
    server.Delete(".*", serve);
    server.Patch(".*", serve);
    server.Options(".*", serve);
    if (state->limits.streamed) serveStreamedRoutes(*state);

    const auto& host = state->limits.host;
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return fail("listen " + host + ":" + std::to_string(port) + ": the port cannot be used");
    state->port = bound;
    state->listening = std::async(std::launch::async, [raw = state.get()] { raw->server->listen_after_bind(); });
    // A stop that came before the thread runs would be lost (and a second one is
    // not allowed), so the server is handed out only once it runs.
    while (!server.is_running() &&
           state->listening.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() { stop(std::chrono::seconds(2)); }

int HttpServer::port() const { return state_->port; }

std::size_t HttpServer::openConnections() const { return state_->open->load(std::memory_order_relaxed); }

Result<void> HttpServer::reloadTls() {
    if (!state_->reloadTls) return fail("this server serves plain HTTP");
    return state_->reloadTls();
}

void HttpServer::stop(Clock::duration grace) {
    if (state_->stopped) return;
    state_->stopped = true;
    state_->server->stop();
    // The listening thread ends once requests in progress are done; past the
    // grace it is left to finish, with its own reference to what it uses.
    if (state_->listening.wait_for(grace) != std::future_status::ready) {
        std::thread([state = state_] { state->listening.wait(); }).detach();
    }
}

} // namespace velkor::platform
