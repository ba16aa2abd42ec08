// The built VelkorDrivers program, run as a process: switches, modes, log files
// and exit codes.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/entry/logging.h"
#include "platform/fs.h"
#include "platform/http_server.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

class AppProcess : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    std::string dir = platform::joinPath(programData.path(), "VelkorDrivers");

    void SetUp() override {
        if (!platform::isAdmin()) GTEST_SKIP() << "the program relaunches itself elevated: run the tests as root";
    }

    static platform::ChildExit runApp(std::vector<std::string> args) {
        platform::ChildSpec child{
            .program = platform::joinPath(test::dirName(test::selfPath()), test::exeName("VelkorDrivers")),
            .args = std::move(args), .separateErrors = true};
        auto exit = platform::runChild(Context::background(), child);
        EXPECT_TRUE(exit) << exit.error().text();
        return exit.value_or(platform::ChildExit{.exitCode = -1});
    }

    [[nodiscard]] std::string log(const char* name) const {
        return platform::readFile(platform::joinPath(dir, name)).value_or("<missing>");
    }

    // Runs the interface mode until it has logged where it serves, then ends it;
    // app.log afterwards. PATH holds nothing that could open a window.
    std::string runInterface(std::vector<std::string> args) {
        test::FakeTools noBrowser;
        ScopedContext ctx(Context::background());
        platform::ChildSpec child{.program = platform::joinPath(test::dirName(test::selfPath()), test::exeName("VelkorDrivers")),
                                  .args = std::move(args)};
        // Counted, not looked up: the log may hold earlier runs' lines, or be rotated.
        const auto lines = [&] {
            const auto text = log("app.log");
            std::size_t n = 0;
            for (auto at = text.find(" UI at "); at != std::string::npos; at = text.find(" UI at ", at + 1)) ++n;
            return n;
        };
        const auto before = lines();
        const auto served = [&] { return lines() > before; };
        auto ended = std::async(std::launch::async, [&] { return platform::runChild(ctx, child); });
        for (auto waited = 0ms; waited < 60s && !served(); waited += 20ms) std::this_thread::sleep_for(20ms);
        ctx.cancel();
        EXPECT_TRUE(ended.get());
        return log("app.log");
    }
};

TEST_F(AppProcess, UninstallWinsOverAgentAndLogsToAgentLog) {
    EXPECT_EQ(runApp({"--agent", "--uninstall"}).exitCode, 0);
    EXPECT_NE(log("agent.log").find("uninstall mode is not built yet"), std::string::npos) << log("agent.log");
    EXPECT_FALSE(platform::fileSize(platform::joinPath(dir, "app.log")).has_value());
}

TEST_F(AppProcess, PositionalArgumentStopsSwitchesAndTheInterfaceStarts) {
    EXPECT_NE(runInterface({"positional", "--agent"}).find(" UI at http://127.0.0.1:"), std::string::npos);
    EXPECT_FALSE(platform::fileSize(platform::joinPath(dir, "agent.log"))) << "the switch after it is not read";

    int port = 0;
    {
        auto probe = platform::HttpServer::start(0, [](const platform::ServerRequest&) { return platform::ServerResponse{}; });
        ASSERT_TRUE(probe);
        port = (*probe)->port(); // free again once the probe is gone
    }
    const auto served = runInterface({"-nowindow", "-port", std::to_string(port)});
    EXPECT_NE(served.find(" UI at http://127.0.0.1:" + std::to_string(port) + "/\n"), std::string::npos) << served;
    EXPECT_EQ(runApp({"--agent"}).exitCode, 0);
    EXPECT_NE(log("agent.log").find("agent: no server configured"), std::string::npos);
}

TEST_F(AppProcess, MalformedCommandLineExits2WithUsageAndNothingElse) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"-port=abc"}, {"-port"}}) {
        const auto exit = runApp(args);
        EXPECT_EQ(exit.exitCode, 2) << args[0];
        EXPECT_NE(exit.errors.find("Usage of VelkorDrivers:"), std::string::npos) << exit.errors;
        EXPECT_EQ(exit.errors.find("["), std::string::npos) << "no message box: " << exit.errors;
        EXPECT_FALSE(platform::isDirectory(dir)) << "nothing is logged before the switches are read";
    }
    const auto help = runApp({"-help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.errors.find("  -uninstall"), std::string::npos);
}

TEST_F(AppProcess, LogRotatesOnlyAboveTwoMebibytes) {
    ASSERT_TRUE(platform::createDirectories(dir));
    const auto appLog = platform::joinPath(dir, "app.log");
    ASSERT_TRUE(platform::writeFile(appLog, std::string(logRotateAbove, 'a')));
    ASSERT_TRUE(platform::writeFile(appLog + ".old", "previous generation"));
    runInterface({"-nowindow"});
    EXPECT_GT(platform::fileSize(appLog).value_or(0), logRotateAbove) << "exactly 2 MiB is kept and appended to";
    EXPECT_EQ(log("app.log.old"), "previous generation");

    ASSERT_TRUE(platform::writeFile(appLog, std::string(logRotateAbove + 1, 'b')));
    runInterface({"-nowindow"});
    EXPECT_EQ(platform::fileSize(appLog + ".old"), logRotateAbove + 1) << "one byte more is rotated, replacing .old";
    const auto fresh = log("app.log");
    EXPECT_LT(fresh.size(), 200u);
    EXPECT_NE(fresh.find(" UI at http://127.0.0.1:"), std::string::npos);
}

TEST_F(AppProcess, LogLinesCarryLocalDateAndTime) {
    const auto line = runInterface({"-nowindow"});
    // "YYYY/MM/DD HH:MM:SS message\n"
    ASSERT_GT(line.size(), 20u) << line;
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/') << line;
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[16], ':');
    EXPECT_EQ(line[19], ' ');
    EXPECT_TRUE(line.ends_with("/\n")) << line;
}

} // namespace
} // namespace velkor
