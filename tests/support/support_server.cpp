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

namespace {

// A port nobody listens on now: the one the system hands a listener of its own.
int freePort() {
    auto probe = platform::HttpServer::start(0, [](const platform::ServerRequest&) { return platform::ServerResponse{}; });
    if (!probe) return 0;
    const int port = (*probe)->port();
    (*probe)->stop(0s);
    return port;
}

} // namespace

std::string supportServerProgram() { return platform::joinPath(platform::parentDir(selfPath()), "velkor-server"); }

SupportServer::SupportServer(std::vector<std::string> serveArgs, std::string db)
    : data_(dir_.file("data")), db_(std::move(db)), port_(freePort()) {
    const bool tls = std::ranges::find(serveArgs, "--tls-cert") != serveArgs.end();
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--data", data_};
    if (!db_.empty()) args.insert(args.end(), {"--db", db_});
    args.insert(args.end(), serveArgs.begin(), serveArgs.end());
    thread_ = std::jthread([this, args] {
        auto ended = platform::runChild(running_, platform::ChildSpec{.program = supportServerProgram(), .args = args});
        if (ended && ended->exitCode != 0 && !running_.context().done()) ADD_FAILURE() << "velkor-server: " << ended->output;
        if (ended) printed_ = std::move(ended->output);
    });
    for (int i = 0; i < 600; ++i) {
        if (RawConnection(port_).connected()) {
            url_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "velkor-server never listened on port " << port_;
}

int SupportServer::processId() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto cmdline = platform::readFile((entry.path() / "cmdline").string()).value_or("");
        if (cmdline.starts_with(supportServerProgram() + std::string(1, '\0') + "serve") &&
            cmdline.find(data_) != std::string::npos) {
            return std::atoi(entry.path().filename().c_str());
        }
    }
    return 0;
}

SupportServer::~SupportServer() { (void)stop(); }

std::string SupportServer::stop() {
    running_.cancel();
    if (thread_.joinable()) thread_.join();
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

std::string SupportServer::tenantWithKey(const std::string& tenant) const {
    (void)command({"tenant", "add", tenant});
    return value({"key", "create", "--tenant", tenant});
}

} // namespace velkor::test
