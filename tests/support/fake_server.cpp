/*
 * Implements an in-process HTTP server whose replies a test can script. Each request is recorded
 * first, then answered by a queued or standing canned reply if its path has one, and otherwise by
 * a small imitation of the protocol. Server threads and the test thread share one State, guarded
 * by its mutex. Shutdown sets a flag and wakes replies that are waiting, so that the server thread
 * can be joined.
 */
#include "support/fake_server.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velkor::test {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // Header names compare without regard to case. The size check comes first because
        // std::equal reads as many characters of name as key has.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

// The mutex guards everything a test or a handler can change. It is not recursive, so a method
// that locks it must not be called with it held.
struct FakeServer::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::vector<RecordedRequest> requests;
    std::map<std::string, CannedReply> always;
    std::map<std::string, std::vector<CannedReply>> next;
    std::string issuedKey = "server-issued-key";
    bool issueTokens = true;
    int tokenSerial = 0;
    std::vector<std::string> tokens;   // every token handed out
    std::vector<std::string> accepted; // those still accepted
    std::string catalogue = "[]";
    std::string jobs = "[]";
    std::map<std::int64_t, std::string> packageFiles;
    std::function<void(const RecordedRequest&)> observer;

    void record(const httplib::Request& req) {
        RecordedRequest r{req.method, req.target, {}, req.body};
        for (const auto& [name, value] : req.headers) {
            // httplib adds these four entries itself; the client never sent them.
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") r.headers[name] = value;
        }
        std::scoped_lock lock(mutex);
        // The observer runs with the mutex held, which keeps calls in recorded order. It must not
        // call back into FakeServer, whose setters and request getters take the same mutex and
        // would deadlock.
        if (observer) observer(r);
        requests.push_back(std::move(r));
    }

    std::optional<CannedReply> cannedFor(const std::string& path) {
        std::scoped_lock lock(mutex);
        // Queued replies go before the standing one: with A queued twice and B standing, four
        // requests get A, A, B, B. A used-up queue stays in the map as an empty vector, hence the
        // second check.
        if (auto it = next.find(path); it != next.end() && !it->second.empty()) {
            CannedReply reply = it->second.front();
            it->second.erase(it->second.begin());
            return reply;
        }
        if (auto it = always.find(path); it != always.end()) return it->second;
        return std::nullopt;
    }

    // Pauses wait on the condition variable instead of sleeping, which frees the mutex for other
    // requests and lets the destructor cut them short.
    void play(const CannedReply& reply, httplib::Response& res) {
        std::unique_lock lock(mutex);
        if (reply.never) {
            stopping.wait(lock, [this] { return stopped; });
            return;
        }
        if (reply.delay.count() > 0) stopping.wait_for(lock, reply.delay, [this] { return stopped; });
        res.status = reply.status;
        if (reply.trickle.count() == 0) return res.set_content(reply.body, reply.contentType);
        // httplib calls this provider after play has returned, so the reply is captured by value
        // and the mutex is taken anew. A 2500-byte body goes out as 1024, 1024 and 452 bytes. The
        // wait gives true once the server is stopping, and the negated result then tells httplib
        // to abandon the body.
        res.set_content_provider(reply.body.size(), reply.contentType,
                                 [this, reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     const auto piece = std::min<std::size_t>(1024, reply.body.size() - offset);
                                     sink.write(reply.body.data() + offset, piece);
                                     std::unique_lock wait(mutex);
                                     return !stopping.wait_for(wait, reply.trickle, [this] { return stopped; });
                                 });
    }

    // A missing header reads as an empty string, which matches no issued token. This takes the
    // mutex itself, so protocol must call it before locking.
    bool authorised(const httplib::Request& req) {
        std::scoped_lock lock(mutex);
        const auto token = req.get_header_value("X-Machine-Token");
        return std::find(accepted.begin(), accepted.end(), token) != accepted.end();
    }

    // The protocol, for paths that have no canned reply.
    void protocol(const httplib::Request& req, httplib::Response& res) {
        const std::string& path = req.path;
        const auto json = [&res](int status, const std::string& body) {
            res.status = status;
            res.set_content(body, "application/json");
        };
        // Bootstrap and enrolment come before the token check, since a client has no token until
        // it has enrolled.
        if (path == "/api/bootstrap.php") {
            std::scoped_lock lock(mutex);
            // The key is inserted without escaping, so it must not contain characters that JSON
            // would need escaped.
            return json(200, R"({"ok":true,"enrollKey":")" + issuedKey + "\"}");
        }
        if (path == "/api/enroll.php") {
            std::scoped_lock lock(mutex);
            if (!issueTokens) return json(200, R"({"ok":true})");
            // The serial never restarts, so a token issued after a revocation differs from every
            // revoked one.
            const auto token = "token-" + std::to_string(++tokenSerial);
            tokens.push_back(token);
            accepted.push_back(token);
            return json(200, R"({"ok":true,"token":")" + token + "\"}");
        }
        if (!authorised(req)) return json(401, R"({"ok":false,"error":"unknown machine"})");
        std::scoped_lock lock(mutex);
        // The catalogue, like the jobs below, is pasted in as JSON text and so must be a complete
        // JSON value.
        if (path == "/api/catalog.php") return json(200, R"({"ok":true,"packages":)" + catalogue + "}");
        if (path == "/api/jobs.php" && req.method == "GET") return json(200, R"({"ok":true,"jobs":)" + jobs + "}");
        if (path == "/api/jobs.php" || path == "/api/report.php") return json(200, R"({"ok":true})");
        if (path == "/api/package.php") {
            // A missing or empty id becomes 0, which gives 404 unless a file was set under 0.
            const auto id = std::stoll(req.get_param_value("id").empty() ? "0" : req.get_param_value("id"));
            if (auto it = packageFiles.find(id); it != packageFiles.end()) {
                res.status = 200;
                res.set_content(it->second, "application/octet-stream");
                return;
            }
            return json(404, R"({"ok":false,"error":"no such package"})");
        }
        json(404, R"({"ok":false,"error":"no such operation"})");
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Recording comes first, so even a request that is refused or never answered shows up in
        // requests().
        record(req);
        if (auto reply = cannedFor(req.path)) return play(*reply, res);
        protocol(req, res);
    }
};

FakeServer::FakeServer() : state_(std::make_unique<State>()) {
    auto& s = *state_;
    const auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
    s.server.Get(".*", handler);
    s.server.Post(".*", handler);
    s.server.set_payload_max_length(64 * 1024 * 1024);
    // One request per connection: nothing lingers in keep-alive when the server stops.
    s.server.set_keep_alive_max_count(1);
    // Binding before the thread starts makes the port known to url() without any locking.
    s.port = s.server.bind_to_any_port("127.0.0.1");
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so wait for it.
    while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
    {
        // The flag is set under the mutex so that a waiter cannot check it, miss the notification
        // and sleep on. Waiters must be woken before the join, because a reply that never answers
        // would otherwise hold its handler, and so the server thread, forever.
        std::scoped_lock lock(state_->mutex);
        state_->stopped = true;
    }
    state_->stopping.notify_all();
    state_->server.stop();
    state_->thread.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// A canned reply also bypasses the token check, so it reaches clients that never enrolled. A later
// call for the same path replaces the earlier reply.
void FakeServer::answer(const std::string& path, CannedReply reply) {
    std::scoped_lock lock(state_->mutex);
    state_->always[path] = std::move(reply);
}

// Repeated calls add to the queue and are used up in order.
void FakeServer::answerNext(const std::string& path, CannedReply reply, int n) {
    std::scoped_lock lock(state_->mutex);
    for (int i = 0; i < n; ++i) state_->next[path].push_back(reply);
}

void FakeServer::setIssuedEnrollKey(std::string key) {
    std::scoped_lock lock(state_->mutex);
    state_->issuedKey = std::move(key);
}

void FakeServer::setIssueTokens(bool issue) {
    std::scoped_lock lock(state_->mutex);
    state_->issueTokens = issue;
}

void FakeServer::revokeTokens() {
    std::scoped_lock lock(state_->mutex);
    // Only the accepted list is cleared; issuedTokens() still returns the revoked ones.
    state_->accepted.clear();
}

void FakeServer::setCatalogue(std::string packagesJson) {
    std::scoped_lock lock(state_->mutex);
    state_->catalogue = std::move(packagesJson);
}

void FakeServer::setJobs(std::string jobsJson) {
    std::scoped_lock lock(state_->mutex);
    state_->jobs = std::move(jobsJson);
}

void FakeServer::setPackageFile(std::int64_t id, std::string bytes) {
    std::scoped_lock lock(state_->mutex);
    state_->packageFiles[id] = std::move(bytes);
}

void FakeServer::setRequestObserver(std::function<void(const RecordedRequest&)> observer) {
    std::scoped_lock lock(state_->mutex);
    state_->observer = std::move(observer);
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::scoped_lock lock(state_->mutex);
    // Returns a copy, so a test can examine it while further requests arrive.
    return state_->requests;
}

std::vector<RecordedRequest> FakeServer::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        // The query is cut off before comparing, so "/api/package.php?id=3" matches
        // "/api/package.php"; without a "?" the whole target is compared. Moving out is fine
        // because requests() returned a copy.
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> FakeServer::issuedTokens() const {
    std::scoped_lock lock(state_->mutex);
    return state_->tokens;
}

} // namespace velkor::test
