#include "platform/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/tls_server.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace velkor::platform {

namespace {

// A connection's socket, as the library's own stream but with every read held to
// one deadline for the whole request. The library's read limit applies to each
// read alone, so a client trickling a byte now and then would keep its connection,
// and a thread, for as long as it liked.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, Clock::time_point deadline, std::chrono::seconds writeLimit)
        : sock_(sock), deadline_(deadline), writeLimit_(writeLimit) {}

    // From now on each read waits at most idle, however long the request takes: a
    // streamed body is held to its pace instead (StreamedBody).
    void holdEachRead(std::chrono::seconds idle) { eachRead_ = idle; }

    bool is_readable() const override {
        const auto until = eachRead_ ? Clock::now() + *eachRead_ : deadline_;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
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
    Clock::time_point deadline_;
    std::optional<std::chrono::seconds> eachRead_;
    std::chrono::seconds writeLimit_;
    std::array<char, 4096> buffer_{};
    std::size_t next_ = 0;
    std::size_t end_ = 0;
};

// The plain listener's stream of the connection this thread serves: the library
// hands a route's handler no stream, and a streamed route must trade the request's
// deadline for a pace. The TLS listener's reads are each held to readTimeout alone.
thread_local DeadlineStream* servingStream = nullptr;

#ifndef _WIN32
// Connections that have sent nothing yet, watched together by one thread: an idle
// connection costs a socket here, not a thread, so thousands of them cannot keep a
// real request waiting for a free thread. Its first bytes (or its end) hand it to
// handOver; silence for the limit closes it. POSIX only: the Windows build serves
// the loopback page of one user.
class WaitingRoom {
public:
    using Job = std::function<void()>;

    WaitingRoom(Clock::duration limit, std::function<void(Job)> handOver)
        : limit_(limit), handOver_(std::move(handOver)) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        try {
            watcher_ = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
            closeWake(); // no room: connections are served at once, as before
        }
    }
    ~WaitingRoom() { close(); }
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    // Takes sock and serve (which serves and closes it) unless the room is shut or
    // the connection has already said something; false: serve it now.
    bool park(socket_t sock, Job serve) {
        if (httplib::detail::select_read(sock, 0, 0) != 0) return false;
        std::lock_guard lock(mutex_);
        if (!watcher_.joinable() || closing_) return false;
        arrivals_.push_back({sock, Clock::now() + limit_, std::move(serve)});
        wakeUp();
        return true;
    }

    // Closes every waiting connection and ends the watcher.
    void close() {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            closing_ = true;
            wakeUp();
        }
        if (watcher_.joinable()) watcher_.join();
        for (auto& guest : arrivals_) dismiss(guest.sock);
        arrivals_.clear();
        closeWake();
    }

private:
    struct Guest {
        socket_t sock;
        Clock::time_point until;
        Job serve;
    };

    static void dismiss(socket_t sock) {
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
    }

    void wakeUp() {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1); // a full pipe already wakes the watcher
    }

    void closeWake() {
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // Whether to go on: false once the room closes. Takes new arrivals in.
    bool admitArrivals(std::vector<Guest>& guests) {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        for (auto& guest : arrivals_) guests.push_back(std::move(guest));
        arrivals_.clear();
        return true;
    }

    void watch() {
        std::vector<Guest> guests;
        std::vector<pollfd> fds;
        while (admitArrivals(guests)) {
            fds.assign(1, pollfd{wake_[0], POLLIN, 0});
            auto next = Clock::now() + limit_;
            for (const auto& guest : guests) {
                fds.push_back(pollfd{guest.sock, POLLIN, 0});
                next = std::min(next, guest.until);
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {
            }
            seeOff(guests, fds);
        }
        for (auto& guest : guests) dismiss(guest.sock);
    }

    // Hands over the guests that spoke (or hung up), closes those whose time is up.
    void seeOff(std::vector<Guest>& guests, const std::vector<pollfd>& fds) {
        const auto now = Clock::now();
        std::vector<Guest> staying;
        for (std::size_t i = 0; i < guests.size(); ++i) {
            if (fds[i + 1].revents != 0) handOver_(std::move(guests[i].serve));
            else if (now >= guests[i].until) dismiss(guests[i].sock);
            else staying.push_back(std::move(guests[i]));
        }
        guests.swap(staying);
    }

    const Clock::duration limit_;
    const std::function<void(Job)> handOver_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_; // never held while handOver_ takes the threads' own
    std::vector<Guest> arrivals_;
    bool closing_ = false;
    std::thread watcher_;
};
#endif

class ConnectionThreads;
// The connection threads this thread works for, if any: where a connection that
// has said nothing yet is parked.
thread_local ConnectionThreads* servingThreads = nullptr;

// Gives each connection a thread of its own, up to a cap, and lets threads that
// have been idle for a while go. The library's fixed pool of a few threads would
// let a handful of idle or slow connections keep every poll of the page waiting;
// connections that have sent nothing yet wait in a room of their own instead.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(std::size_t cap, [[maybe_unused]] Clock::duration quietLimit)
        : cap_(cap)
#ifndef _WIN32
        , room_(quietLimit, [this](std::function<void()> job) { enqueue(std::move(job)); })
#endif
    {
    }
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(fn));
        joinFinished(lock);
        if (jobs_.size() > idle_ && threads_.size() < cap_) {
            threads_.emplace_back();
            try {
                threads_.back() = std::thread([this, self = std::prev(threads_.end())] { work(self); });
                return;
            } catch (const std::system_error&) {
                threads_.pop_back(); // the system has no thread to give: a running one takes it in turn
            }
        }
        wake_.notify_one();
    }

    void shutdown() override {
#ifndef _WIN32
        room_.close(); // first: it hands connections to the threads
#endif
        std::unique_lock lock(mutex_);
        ending_ = true;
        wake_.notify_all();
        while (!threads_.empty() || !finished_.empty()) {
            joinFinished(lock);
            if (!threads_.empty()) done_.wait(lock);
        }
    }

    // Leaves sock to wait without a thread until it says something, then serve
    // (which serves and closes it) runs on one of these threads; false when it has
    // said something already, or cannot wait: serve it now.
    bool park(socket_t sock, std::function<void()> serve) {
#ifndef _WIN32
        return room_.park(sock, std::move(serve));
#else
        (void)sock;
        (void)serve;
        return false;
#endif
    }

private:
    using Thread = std::list<std::thread>::iterator;
    static constexpr std::size_t kept = 4;
    static constexpr auto idleLife = std::chrono::seconds(10);

    void work(Thread self) {
        servingThreads = this;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                lock.lock();
                continue;
            }
            if (ending_) break;
            ++idle_;
            const bool woken = wake_.wait_for(lock, idleLife, [this] { return !jobs_.empty() || ending_; });
            --idle_;
            if (!woken && threads_.size() > kept) break;
        }
        finished_.splice(finished_.end(), threads_, self);
        done_.notify_all();
    }

    // Joins threads that have left their loop; they hold nothing but the lock's
    // last moments, so joining them is quick.
    void joinFinished(std::unique_lock<std::mutex>& lock) {
        if (finished_.empty()) return;
        std::list<std::thread> leaving;
        leaving.swap(finished_);
        lock.unlock();
        for (auto& thread : leaving) thread.join();
        lock.lock();
    }

    const std::size_t cap_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> finished_;
    std::size_t idle_ = 0;
    bool ending_ = false;
#ifndef _WIN32
    WaitingRoom room_; // last: its watcher hands jobs to what is above
#endif
};

// How both listeners take a new connection: a connection that has said nothing
// yet waits without a thread (ConnectionThreads::park); serve serves and closes it.
bool admit(socket_t sock, std::function<bool(socket_t)> serve) {
    if (servingThreads != nullptr && servingThreads->park(sock, [sock, serve] { (void)serve(sock); })) return true;
    return serve(sock);
}

// One request per connection: the library would give each open connection a
// thread for as long as it stays open, so a few idle keep-alive connections (or a
// browser's spare ones) could leave polls waiting. On the loopback a new
// connection costs next to nothing.
class LoopbackServer final : public httplib::Server {
public:
    explicit LoopbackServer(const ServerLimits& limits) : readLimit_(limits.readTimeout) {
        new_task_queue = [cap = limits.maxConnections, quiet = limits.readTimeout] {
            return new ConnectionThreads(cap, quiet);
        };
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        return admit(sock, [this](socket_t parked) { return serveConnection(parked); });
    }

    // The request's deadline runs from its first byte: until then the connection
    // waited without a thread, and no longer than the same limit.
    bool serveConnection(socket_t sock) {
        const auto deadline = Clock::now() + readLimit_;
        bool served = false;
        // Even the wait for the first byte is one read held to the deadline: the
        // library's own wait for it would wake a hundred times a second.
        if (svr_sock_ != INVALID_SOCKET) {
            DeadlineStream stream(sock, deadline, std::chrono::seconds(write_timeout_sec_));
            servingStream = &stream;
            bool closed = false;
            served = process_request(stream, true, closed, nullptr);
            servingStream = nullptr;
        }
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
        return served;
    }

    std::chrono::seconds readLimit_;
};

ServerRequest toRequest(const httplib::Request& req, std::string body) {
    ServerRequest request{.method = req.method, .path = req.path, .body = std::move(body), .remoteAddress = req.remote_addr};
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

// A streamed route's body, read for its handler at the pace and within the size the
// limits set.
class StreamedBody {
public:
    StreamedBody(const httplib::ContentReader& reader, const ServerLimits& limits) : reader_(reader), limits_(limits) {}

    BodyEnd read(const std::function<bool(std::string_view)>& piece) {
        if (used_) return BodyEnd::cut;
        used_ = true;
        if (servingStream != nullptr) servingStream->holdEachRead(limits_.readTimeout);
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
    std::future<void> listening;
    bool stopped = false;
};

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
        return {};
    }
    auto tls = detail::makeTlsListener(limits.tlsCertFile, limits.tlsKeyFile, admit);
    if (!tls) return fail(tls.error());
    state.server = std::move(tls->server);
    state.reloadTls = std::move(tls->reload);
    state.server->new_task_queue = [cap = limits.maxConnections, quiet = limits.readTimeout] {
        return new ConnectionThreads(cap, quiet);
    };
    state.server->set_keep_alive_max_count(1); // a thread per open connection, as above
    return {};
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(int port, RequestHandler handler, ServerLimits limits) {
    auto state = std::make_shared<State>();
    if (auto made = makeServer(*state, limits); !made) return fail(made.error());
    state->handler = std::move(handler);
    state->limits = std::move(limits);
    auto& server = *state->server;
    server.set_socket_options(exclusiveSocket);
    server.set_read_timeout(state->limits.readTimeout); // also each socket's own receive limit
    server.set_payload_max_length(state->limits.maxBody);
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
