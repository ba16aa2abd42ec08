// The built VelkorDrivers program, run as a process: switches, modes, log files
// and exit codes.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "app/entry/logging.h"
#include "app/ui/guard_cases.h"
#include "app/ui/hostile_cases.h"
#include "app/ui/instance.h"
#include "base/json.h"
#include "common/config.h"
#include "common/product.h"
#include "platform/fs.h"
#include "platform/http_server.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "support/children.h"
#include "support/fake_server.h"
#include "support/fake_tools.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Gives each test a ProgramData folder of its own and names in dir the folder the program keeps
// its files in. The program runs as a separate process, so a test sees it only from outside: exit
// code, output streams, log and configuration files, and its HTTP answers. runApp suits modes that
// end by themselves; runInterface suits the one that serves until it is cancelled.
class AppProcess : public testing::Test {
protected:
    test::TempDir programData;
    // Members are built in declaration order, so programData has to stay first: both this
    // initialiser and the one of dir read its path.
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    std::string dir = platform::joinPath(programData.path(), "VelkorDrivers");

    // A skip raised in SetUp also keeps the test body from running, so without the rights no test
    // starts the program.
    void SetUp() override {
        if (!platform::isAdmin()) GTEST_SKIP() << "the program relaunches itself elevated: run the tests as root";
    }

    // The program is looked for beside the test executable, so both must be built into the same
    // folder. Standard error is kept apart because tests compare the two streams separately, for
    // instance the version on one and nothing on the other. The call waits for the end of the
    // process.
    static platform::ChildExit runApp(std::vector<std::string> args) {
        platform::ChildSpec child{
            .program = platform::joinPath(test::dirName(test::selfPath()), test::exeName("VelkorDrivers")),
            .args = std::move(args), .separateErrors = true};
        return test::runToEnd(child);
    }

    // A file that can't be read gives "<missing>", so comparing with "" demands a log that exists
    // and is empty.
    [[nodiscard]] std::string log(const char* name) const {
        return platform::readFile(platform::joinPath(dir, name)).value_or("<missing>");
    }

    // Runs the interface mode until it has logged where it serves, calls
    // whileServing, then ends it; app.log afterwards. PATH holds nothing that
    // could open a window.
    std::string runInterface(std::vector<std::string> args, const std::function<void()>& whileServing = {}) {
        test::FakeTools noBrowser;
        ScopedContext ctx(Context::background());
        platform::ChildSpec child{.program = platform::joinPath(test::dirName(test::selfPath()), test::exeName("VelkorDrivers")),
                                  .args = std::move(args)};
        // Counted, not looked up: the log may hold earlier runs' lines, or be rotated.
        const auto lines = [&] {
            // With no log yet the text is "<missing>", which holds no match, so the count starts
            // at 0.
            const auto text = log("app.log");
            std::size_t n = 0;
            for (auto at = text.find(" UI at "); at != std::string::npos; at = text.find(" UI at ", at + 1)) ++n;
            return n;
        };
        // Has to be taken before the launch: with one line from an earlier run, before is 1 and
        // only a second line counts as serving. Counting after the launch could include the new
        // line and wait for one that never comes.
        const auto before = lines();
        const auto served = [&] { return lines() > before; };
        // runChild blocks until the program ends, hence the thread of its own. The lambda holds
        // ctx and child by reference, so both are declared before the future, whose destructor
        // waits for the thread.
        auto ended = std::async(std::launch::async, [&] { return platform::runChild(ctx, child); });
        // Waits for at most 60 s of added-up sleep. After a timeout the callback is skipped, but
        // the program is still cancelled and waited for. A failed ASSERT inside the callback
        // returns from the callback alone, so the same holds then.
        for (auto waited = 0ms; waited < 60s && !served(); waited += 20ms) std::this_thread::sleep_for(20ms);
        if (whileServing && served()) whileServing();
        ctx.cancel();
        // Waiting here before the log is read makes the returned text the complete log of the run.
        // The check is that runChild gave a result; the exit code of the cancelled program isn't
        // looked at.
        EXPECT_TRUE(ended.get());
        return log("app.log");
    }
};

// Nobody answers the uninstall's question here (no standard input, or no display
// under Wine): it changes nothing and logs nothing, and the agent never runs.
TEST_F(AppProcess, UninstallWinsOverAgentWithAgentLogOpen) {
    const auto exit = runApp({"--agent", "--uninstall"});
    EXPECT_EQ(exit.exitCode, 0);
    // --agent still decides which log is opened although --uninstall decides what runs: agent.log
    // must exist and be empty, and app.log must not exist at all.
    EXPECT_EQ(log("agent.log"), "") << "opened as the log, and no agent line in it";
    EXPECT_FALSE(platform::fileSize(platform::joinPath(dir, "app.log")).has_value());
#ifndef _WIN32
    EXPECT_EQ(exit.errors, "[ולקור דרייברים]\nלהסיר את ולקור דרייברים מהמחשב?\n[y/n] ");
#endif
}

// The check a staged update passes before it takes over: the version on standard
// output, and nothing left in the data folder but the (empty) update folder.
TEST_F(AppProcess, SelfTestPrintsTheVersionAndLeavesNothingBehind) {
    ASSERT_TRUE(platform::createDirectories(dir));
    // configPath() is evaluated in the test process, where env has already set ProgramData, so it
    // names the same file the child will read.
    ASSERT_TRUE(platform::writeFile(configPath(), encodeConfig({.ServerURL = "https://s.example", .MachineID = "m"})));
    const auto exit = runApp({"--self-test"});
    EXPECT_EQ(exit.exitCode, 0) << exit.errors;
#ifdef _WIN32
    EXPECT_EQ(exit.output, std::string(appVersion) + "\r\n"); // standard output is in text mode
#else
    EXPECT_EQ(exit.output, std::string(appVersion) + "\n");
#endif
    EXPECT_EQ(exit.errors, "");
    std::set<std::string> left;
    // Names are taken relative to dir with forward slashes, so they compare alike on every
    // platform. The walk is recursive: a file left inside the update folder would appear as
    // "update/..." and break the equality, and so would a log.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        left.insert(std::filesystem::relative(entry.path(), dir).generic_string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"config.json", "update"}));
}

// One text is cut off in the middle, the other is valid JSON of the wrong type; both must fail
// with nothing on standard output, where a caller expects the version.
TEST_F(AppProcess, SelfTestFailsOnAConfigurationItCannotRead) {
    ASSERT_TRUE(platform::createDirectories(dir));
    for (const char* config : {"{\"serverUrl\": ", "[\"not an object\"]"}) {
        ASSERT_TRUE(platform::writeFile(configPath(), config));
        const auto exit = runApp({"--self-test"});
        EXPECT_EQ(exit.exitCode, 1) << config;
        EXPECT_EQ(exit.output, "") << config;
        EXPECT_TRUE(exit.errors.starts_with("self-test: ")) << exit.errors;
    }
}

// Three starts that belong together: --agent after a positional argument is ignored, switches with
// a single dash are accepted, and --agent in first place does run the agent. The last one shows
// that agent.log was absent earlier because of the position, not because the switch does nothing.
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
    // The "/\n" after the number makes the match exact: port 5000 would otherwise also be found in
    // a line naming 50001.
    EXPECT_NE(served.find(" UI at http://127.0.0.1:" + std::to_string(port) + "/\n"), std::string::npos) << served;
    EXPECT_EQ(runApp({"--agent"}).exitCode, 0);
    EXPECT_NE(log("agent.log").find("agent: no server configured"), std::string::npos);
}

#ifndef _WIN32
// As a standard user: makes the folder args[0] (proof that it could make the data
// folder beside it), then runs the program args[1] with the rest.
VELKOR_CHILD(as_standard_user) {
    constexpr uid_t nobody = 65534;
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. The codes 120, 121 and 127 differ from the 1 the test expects, so a failed
    // preparation can't pass for the program's own refusal.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 120;
    if (::mkdir(args.at(0).c_str(), 0755) != 0) return 121;
    std::vector<char*> argv;
    // args[1] becomes argv[0], the program itself. The pointers refer into args, which lives until
    // execv replaces the process; execv needs the closing null, and returns only when it fails.
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
}

// Natively "administrator" is uid 0. Unelevated the program only asks for the
// rights and creates nothing in ProgramData: a data folder the user made would be
// theirs to fill with what the elevated program and the agent later run.
TEST_F(AppProcess, UnelevatedItCreatesNoDataFolder) {
    // Opens the folder to the standard user. Without this the child's mkdir would fail with 121,
    // and a missing data folder would prove nothing.
    ASSERT_EQ(::chmod(programData.path().c_str(), 0777), 0);
    const auto program = platform::joinPath(test::dirName(test::selfPath()), test::exeName("VelkorDrivers"));
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--agent"}, {"--uninstall"}}) {
        SCOPED_TRACE(mode.empty() ? "interface" : mode[0]);
        const auto probe = platform::joinPath(programData.path(), "probe");
        std::vector<std::string> args = {probe, program};
        args.insert(args.end(), mode.begin(), mode.end());
        auto exit = platform::runChild(Context::background(),
                                       platform::ChildSpec{.program = test::selfPath(),
                                                           .args = test::childArgs("as_standard_user", args),
                                                           .separateErrors = true});
        ASSERT_TRUE(exit) << exit.error().text();
        EXPECT_EQ(exit->exitCode, 1) << exit->output << exit->errors;
        EXPECT_NE(exit->errors.find("נדרשות הרשאות מנהל"), std::string::npos) << exit->errors;
        EXPECT_TRUE(platform::isDirectory(probe)) << "the user could have made it";
        EXPECT_FALSE(test::pathExists(dir)) << "the data folder was made before the rights check";
        std::filesystem::remove_all(dir);
        // The same path is used for the next mode, where mkdir would fail on a folder that already
        // exists.
        std::filesystem::remove(probe);
    }
}
#endif

TEST_F(AppProcess, MalformedCommandLineExits2WithUsageAndNothingElse) {
    // An unknown switch, a value that is not a number and a missing value. The folder check inside
    // the loop also covers the earlier rounds, as nothing removes the folder between them.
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

// Checks both sides of the limit: a log of exactly logRotateAbove bytes grows in place and .old is
// untouched, while one byte more moves the whole file to .old. Different filler letters and the
// small size of the fresh log show that no old content was carried over.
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
    // The date fills positions 0 to 9 and the time 11 to 18, so the slashes stand at 4 and 7, the
    // colons at 13 and 16, and the message begins at 20.
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/') << line;
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[16], ':');
    EXPECT_EQ(line[19], ' ');
    EXPECT_TRUE(line.ends_with("/\n")) << line;
}

// The program in demo mode: who it serves, its state and page, and a scan and an
// installation of three drivers through the real (demonstration) operations.
TEST_F(AppProcess, DemoInterfaceServesAPlainClientThroughAScanAndAnInstallation) {
    test::ScopedEnv demo("VELKOR_DEMO", "1");
    test::FakeServer support;
    // Saved before the launch, so that the program finds the support server's address when it
    // starts and its reports can be counted below.
    ASSERT_TRUE(saveConfig(Config{.ServerURL = support.url(), .EnrollKey = "k", .MachineID = "m"}));
    runInterface({"--nowindow"}, [&] {
        InstanceInfo where;
        // No port is given on the command line, so the port and the token come from the instance
        // file the running program wrote.
        ASSERT_TRUE(json::unmarshal(platform::readFile(instancePath()).value_or(""), where));
        const int port = where.Port;
        for (const auto& c : test::guardCases(port, where.Token)) {
            auto answer = test::askLoopback(port, "GET", c.target, "", c.headers);
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(answer->status, c.status) << c.name;
        }
        const httplib::Headers token{{"X-Token", where.Token}};
        // A refusal and a lost connection both become "(no answer)", which equals no expected body
        // and is not JSON, so state() falls back to an empty value.
        const auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
            auto answer = test::askLoopback(port, method, path, body, token);
            return answer && answer->status == 200 ? answer->body : "(no answer)";
        };
        const auto state = [&] { return json::parse(call("GET", "/api/state")).value_or(json::Value{}); };
        EXPECT_NE(test::askLoopback(port, "GET", "/")->body.find(R"(<html lang="he" dir="rtl">)"), std::string::npos);
        const auto before = state();
        EXPECT_EQ(before["phase"], "idle");
        EXPECT_EQ(before["demo"], true);
        EXPECT_EQ(before["drivers"], nullptr);

        EXPECT_EQ(call("POST", "/api/terms"), "{\"ok\":true}\n");
        EXPECT_EQ(call("POST", "/api/scan"), "{\"ok\":true}\n");
        json::Value seen;
        // Leaves on any phase other than scanning, so a scan that ends badly is reported by the
        // assertion below at once instead of after a minute.
        for (auto waited = 0ms; waited < 60s; waited += 50ms) {
            seen = state();
            if (seen["phase"] != "scanning") break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(seen["phase"], "results") << seen.dump();
        EXPECT_EQ(seen["computer"]["name"], "DEMO-PC");
        std::vector<std::string> ids;
        for (const auto& d : seen["drivers"]) {
            if (d["tag"] != "ok" && ids.size() < 3) ids.push_back(d["id"]);
        }
        ASSERT_EQ(ids.size(), 3u) << seen.dump();

        // Polls see every state that lasts: each step of the demonstration takes seconds.
        const std::vector<std::pair<std::string, int>> steps = {{"restore", 0},     {"installing", 10}, {"installing", 33},
                                                                {"installing", 43}, {"installing", 66}, {"installing", 76},
                                                                {"done", 100}};
        EXPECT_EQ(call("POST", "/api/install", json::Value{{"ids", ids}, {"skipRestore", false}}.dump()),
                  "{\"ok\":true}\n");
        std::vector<std::pair<std::string, int>> observed;
        for (auto waited = 0ms; waited < 120s; waited += 50ms) {
            seen = state();
            const std::pair<std::string, int> now{seen["phase"], seen["progress"]};
            // Only changes are recorded: polls that see the same phase and progress again add
            // nothing.
            if (observed.empty() || observed.back() != now) observed.push_back(now);
            if (now.first == "done") break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GE(observed.size(), 4u) << "restore, three drivers and done each last seconds";
        EXPECT_EQ(observed.back(), steps.back());
        // Accepts observed as a subsequence of steps: a poll may miss a state, but none may be
        // unknown or go backwards. Seeing 10, 43 and then done passes; 43 followed by 33 fails,
        // because the search for 33 starts at 43.
        auto next = steps.begin();
        for (const auto& step : observed) {
            next = std::find(next, steps.end(), step);
            ASSERT_NE(next, steps.end()) << step.first << " " << step.second << " out of order";
        }
        EXPECT_EQ(seen["installed"], 3);
        EXPECT_EQ(seen["failed"], 0);
        EXPECT_EQ(seen["message"], "ההתקנה הושלמה");

        std::vector<test::RecordedRequest> reports;
        // Reports may arrive after the state already says done, so they are waited for. Two are
        // expected: the scan first, then the installation, which lists all the drivers of the scan
        // and not just the three chosen.
        for (auto waited = 0ms; waited < 30s && reports.size() < 2; waited += 50ms) {
            std::this_thread::sleep_for(50ms);
            reports = support.requestsTo("/api/report.php");
        }
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(json::parse(reports[0].body).value_or(json::Value{})["event"], "scan");
        const auto installed = json::parse(reports[1].body).value_or(json::Value{});
        EXPECT_EQ(installed["event"], "install");
        EXPECT_EQ(installed["computer"]["name"], "DEMO-PC");
        EXPECT_EQ(installed["drivers"].size(), seen["drivers"].size());
    });
}


// Everything in the data folder but the logs, by name.
std::set<std::string> dataFiles(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const auto name = entry.path().lexically_relative(dir).generic_string();
        // Logs may grow or appear while the program serves, so they would make a before-and-after
        // comparison meaningless.
        if (!name.ends_with(".log") && !name.ends_with(".log.old")) names.insert(name);
    }
    return names;
}

// The program in demo mode under attack from another local program or a page of
// another site: every request is refused or changes nothing on disk, a client that
// never finishes its header is cut while the page's polls are served.
TEST_F(AppProcess, HostileRequestsAreRefusedOrChangeNothing) {
    test::ScopedEnv demo("VELKOR_DEMO", "1");
    ASSERT_TRUE(saveConfig(Config{.MachineID = "hostile-machine-id"}));
    const auto config = platform::readFile(configPath()).value_or("<missing>");
    runInterface({"--nowindow"}, [&] {
        InstanceInfo where;
        ASSERT_TRUE(json::unmarshal(platform::readFile(instancePath()).value_or(""), where));
        const int port = where.Port;
        const httplib::Headers token{{"X-Token", where.Token}};
        // Stands for the page's own client between hostile requests. It also demands the idle
        // phase, so a request that managed to start a scan would show up here.
        const auto polled = [&] {
            auto answer = test::askLoopback(port, "GET", "/api/state", "", token);
            return answer && answer->status == 200 && answer->body.find("\"phase\":\"idle\"") != std::string::npos;
        };
        // Taken while the program is already serving, so the files it writes at its start belong
        // to the baseline.
        const auto files = dataFiles(dir);
        for (const auto& c : test::hostileCases(port, where.Token)) {
            const auto answer = test::exchangeRaw(port, c.request);
            EXPECT_TRUE(answer.ended) << c.name;
            EXPECT_EQ(test::statusOf(answer.bytes), c.status) << c.name << "\n" << answer.bytes.substr(0, 300);
            // The machine id saved above is a recognisable text: finding it in an answer would
            // mean that configuration data got out.
            EXPECT_EQ(answer.bytes.find("hostile-machine-id"), std::string::npos) << c.name;
            EXPECT_EQ(platform::readFile(configPath()).value_or("<missing>"), config) << c.name;
            EXPECT_EQ(dataFiles(dir), files) << c.name;
            ASSERT_TRUE(polled()) << "after " << c.name;
        }

        // Many connections hanging half-way through their header, and one trickling
        // a byte a second so that no single read waits long: the polls are served
        // all along, and the trickling one is cut at the limit.
        std::vector<std::unique_ptr<test::RawConnection>> hanging;
        // The vector keeps these connections open until the callback returns, so they are still
        // pending while the slow one below is tested.
        for (int i = 0; i < 300; ++i) {
            hanging.push_back(std::make_unique<test::RawConnection>(port));
            ASSERT_TRUE(hanging.back()->send("GET /api/state HTTP/1.1\r\n")) << "connection " << i;
        }
        EXPECT_TRUE(polled()) << "served while 300 headers are pending";
        test::RawConnection slow(port);
        // The text stops inside a header name, and each later "k" only lengthens that name; no
        // line end is ever sent, so the header can't become complete.
        ASSERT_TRUE(slow.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-To"));
        const auto started = Clock::now();
        // Ends when the server cuts the connection or after 60 s; the check after the loop tells
        // the two apart. The result of send is ignored because the cut may fall between waiting()
        // and the send.
        while (slow.waiting() && Clock::now() - started < 60s) {
            (void)slow.send("k");
            ASSERT_TRUE(polled()) << "served while a header is trickled";
            std::this_thread::sleep_for(1s);
        }
        EXPECT_FALSE(slow.waiting()) << "a header trickled for a minute was never cut";
        EXPECT_TRUE(slow.receiveAll(10s).ended);

        EXPECT_EQ(platform::readFile(configPath()).value_or("<missing>"), config);
        EXPECT_EQ(dataFiles(dir), files);
    });
}

} // namespace
} // namespace velkor
