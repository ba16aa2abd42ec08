/*
 * Runs velkor-server as a child process on a worker thread and drives its commands for a test. The
 * constructor picks a port and builds the argument list once, so each start() serves the same
 * port, data folder and database. The context in running_ links the threads: kill() cancels it,
 * which ends the child, then joins the worker. The worker writes printed_ just before it ends, so
 * the text is read only after that join.
 */
#include "support/support_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/fs.h"
#include "platform/http_server.h"
#include "support/children.h"
#include "support/raw_socket.h"

namespace velkor::test {

using namespace std::chrono_literals;

// Listening on port 0 makes the system choose a free port; the probe stops before the number is
// returned so the server can bind it. Returns 0 when the probe cannot start.
int freePort() {
    auto probe = platform::HttpServer::start(0, [](const platform::ServerRequest&) { return platform::ServerResponse{}; });
    if (!probe) return 0;
    const int port = (*probe)->port();
    (*probe)->stop(0s);
    return port;
}

std::string supportServerProgram() { return platform::joinPath(platform::parentDir(selfPath()), "velkor-server"); }

SupportServer::SupportServer(std::vector<std::string> serveArgs, std::string db, std::string data)
    : data_(data.empty() ? dir_.file("data") : std::move(data)), db_(std::move(db)), port_(freePort()) {
    // Only an argument that is exactly "--tls-cert" switches url() to https; "--tls-cert=FILE" in
    // one piece would leave it http.
    tls_ = std::ranges::find(serveArgs, "--tls-cert") != serveArgs.end();
    args_ = {"serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--data", data_};
    if (!db_.empty()) args_.insert(args_.end(), {"--db", db_});
    args_.insert(args_.end(), serveArgs.begin(), serveArgs.end());
    start();
}

platform::ChildSpec SupportServer::serveSpec() const {
    return {.program = supportServerProgram(), .args = args_};
}

bool SupportServer::listening() const { return RawConnection(port_).connected(); }

void SupportServer::start() {
    // A running server must be killed before start() is called again: replacing the context here
    // would destroy the one its thread still refers to.
    running_.emplace(Context::background());
    thread_ = std::jthread([this, &running = *running_] {
        auto ended = platform::runChild(running, serveSpec());
        // A child ended by kill() also exits with a non-zero code; the cancelled context tells
        // that apart from a server that failed by itself.
        if (ended && ended->exitCode != 0 && !running.context().done()) ADD_FAILURE() << "velkor-server: " << ended->output;
        if (ended) printed_ = std::move(ended->output);
    });
    // 600 tries with 50 ms between them give the server about 30 seconds.
    for (int i = 0; i < 600; ++i) {
        if (listening()) {
            url_ = (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    url_.clear();
    ADD_FAILURE() << "velkor-server never listened on port " << port_;
}

void SupportServer::kill() {
    // runChild ends a child whose context ends with SIGKILL to its process group.
    if (running_) running_->cancel();
    // The join must come before the reset, because the thread holds a reference to the context. A
    // second kill() finds neither and does nothing.
    if (thread_.joinable()) thread_.join();
    running_.reset();
}

int SupportServer::processId() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Arguments in cmdline each end with a NUL. Matching the NUL after the port keeps 4000
        // from matching a server on 40001. Entries without a readable cmdline count as empty and
        // never match.
        const auto cmdline = platform::readFile((entry.path() / "cmdline").string()).value_or("");
        // By its port, since servers behind one balancer share a data folder.
        if (cmdline.starts_with(supportServerProgram() + std::string(1, '\0') + "serve") &&
            cmdline.find(std::string(1, '\0') + "127.0.0.1:" + std::to_string(port_) + std::string(1, '\0')) !=
                std::string::npos) {
            return std::atoi(entry.path().filename().c_str());
        }
    }
    return 0;
}

// Without the kill, destroying thread_ would wait for a server that nobody told to end.
SupportServer::~SupportServer() { kill(); }

std::string SupportServer::stop() {
    kill();
    return printed_;
}

platform::ChildExit SupportServer::command(std::vector<std::string> args) const {
    args.insert(args.end(), {"--data", data_});
    if (!db_.empty()) args.insert(args.end(), {"--db", db_});
    return runToEnd(platform::ChildSpec{.program = supportServerProgram(), .args = args, .separateErrors = true});
}

std::string SupportServer::value(std::vector<std::string> args) const {
    auto ran = command(args);
    EXPECT_EQ(ran.exitCode, 0) << ran.errors;
    while (!ran.output.empty() && ran.output.back() == '\n') ran.output.pop_back();
    return ran.output;
}

// Only the key's creation is checked for success; the outcome of adding the tenant is ignored.
std::string SupportServer::tenantWithKey(const std::string& tenant) const {
    (void)command({"tenant", "add", tenant});
    return value({"key", "create", "--tenant", tenant});
}

} // namespace velkor::test
