#include "app/ui/gui.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/ui/instance.h"
#include "app/ui/window.h"
#include "base/json.h"
#include "common/config.h"
#include "common/datadir.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/http_server.h"
#include "support/fake_server.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// The interface running on a thread of its own, its window recorded.
class Interface {
public:
    explicit Interface(GuiOptions options) {
        options.showWindow = [this](const std::string& address) {
            std::scoped_lock lock(mutex_);
            windows_.push_back(address);
        };
        options.stop = stop_;
        ended_ = std::async(std::launch::async, [options] { runGUI(options); });
    }
    ~Interface() {
        stop_.cancel();
        ended_.wait();
    }
    // The address of the first window, once it was asked for (empty after 60 s).
    std::string firstWindow() {
        for (auto waited = 0ms; waited < 60s; waited += 10ms) {
            {
                std::scoped_lock lock(mutex_);
                if (!windows_.empty()) return windows_.front();
            }
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }
    bool endsWithin(Clock::duration d) { return ended_.wait_for(d) == std::future_status::ready; }

private:
    ScopedContext stop_{Context::background()};
    std::mutex mutex_;
    std::vector<std::string> windows_;
    std::future<void> ended_;
};

// GET on the page's server; the status, or -1 when nothing answered.
int get(const std::string& url) {
    auto answer = platform::httpSend(Context::background(), {.method = "GET", .url = url}, 10s, {});
    return answer ? answer->status : -1;
}

// "http://127.0.0.1:P/?t=T" → "http://127.0.0.1:P/api/<route>?t=T"
std::string apiURL(const std::string& page, const std::string& route) {
    return page.substr(0, page.find("/?t=")) + "/api/" + route + page.substr(page.find("?t="));
}

class Gui : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv dataEnv{"ProgramData", programData.path().c_str()};
    test::ScopedEnv demoEnv{"VELKOR_DEMO", nullptr};
    GuiOptions quick{.watchPeriod = 50ms, .idleLimit = 500ms, .firstContactLimit = 1500ms};
};

TEST_F(Gui, EndsAfterTheLastRequestAndRemovesItsInstanceFile) {
    Interface ui(quick);
    const auto page = ui.firstWindow();
    ASSERT_FALSE(page.empty());
    EXPECT_TRUE(platform::fileSize(instancePath()).has_value());
    InstanceInfo info;
    ASSERT_TRUE(json::unmarshal(platform::readFile(instancePath()).value_or(""), info));
    EXPECT_EQ(pageAddress(info.Port, info.Token), page);
    EXPECT_EQ(info.Token.size(), 32u);

    const auto last = Clock::now();
    ASSERT_EQ(get(apiURL(page, "ping")), 200);
    ASSERT_TRUE(ui.endsWithin(60s));
    EXPECT_GE(Clock::now() - last, quick.idleLimit) << "not before the idle limit";
    EXPECT_FALSE(platform::fileSize(instancePath())) << "the instance file is gone";
    EXPECT_EQ(existingInstance(), "") << "a later start finds nothing to show";
}

// A second start while the first shuts down (its server no longer answering)
// writes its own file; the first, ending, must leave that file alone.
TEST_F(Gui, EndingKeepsAnInstanceFileALaterStartWrote) {
    Interface ui(quick);
    ASSERT_FALSE(ui.firstWindow().empty());
    const std::string later = json::marshal(InstanceInfo{4321, std::string(32, 'b')});
    ASSERT_TRUE(platform::writeFile(instancePath(), later));
    ASSERT_TRUE(ui.endsWithin(60s));
    EXPECT_EQ(platform::readFile(instancePath()).value_or("<gone>"), later);
}

TEST_F(Gui, WithoutAnyRequestEndsAfterTheFirstContactLimit) {
    const auto started = Clock::now();
    Interface ui(quick);
    ASSERT_FALSE(ui.firstWindow().empty());
    ASSERT_TRUE(ui.endsWithin(60s));
    EXPECT_GE(Clock::now() - started, quick.firstContactLimit);
}

TEST_F(Gui, StaysWhileAJobRunsAndWithoutAWindowForever) {
    test::FakeTools tools;
    tools.installFile("powershell.exe");
    test::ScopedEnv slowInventory("FAKE_POWERSHELL_SCAN_DEVICES_SLEEP_MS", "3000");
    test::ScopedEnv inventory("FAKE_POWERSHELL_SCAN_DEVICES_OUTPUT", R"({"devices":[],"computer":{}})");
    Interface ui(quick);
    const auto page = ui.firstWindow();
    ASSERT_FALSE(page.empty());
    const auto post = [&](const std::string& route) {
        auto answer = platform::httpSend(Context::background(), {.method = "POST", .url = apiURL(page, route), .body = ""}, 10s, {});
        return answer ? answer->status : -1;
    };
    ASSERT_EQ(post("terms"), 200);
    const auto scanStarted = Clock::now();
    ASSERT_EQ(post("scan"), 200);
    ASSERT_TRUE(ui.endsWithin(60s));
    EXPECT_GE(Clock::now() - scanStarted, 3s) << "the scan kept it alive past the idle limit";
    EXPECT_TRUE(platform::fileSize(platform::joinPath(dataDir(), "last_scan.json"))) << "the scan finished";

    GuiOptions noWindow = quick;
    noWindow.openWindow = false;
    Interface server(noWindow);
    std::this_thread::sleep_for(quick.firstContactLimit + 500ms);
    EXPECT_FALSE(server.endsWithin(0s)) << "--nowindow never ends by itself";
    InstanceInfo info;
    ASSERT_TRUE(json::unmarshal(platform::readFile(instancePath()).value_or(""), info));
    EXPECT_EQ(get(apiURL(pageAddress(info.Port, info.Token), "ping")), 200);
}

// The idle watch ends the interface right after a scan while its report is still
// on its way: the server refuses it slowly (a revoked token), so it must be sent
// again after a new enrolment, and that must happen before the process ends.
TEST_F(Gui, AReportStillOnItsWayWhenTheInterfaceEndsArrives) {
    test::FakeServer support;
    ASSERT_TRUE(saveConfig(Config{.ServerURL = support.url(), .EnrollKey = "k", .MachineID = "m"}));
    support.answerNext("/api/report.php", {.status = 401, .body = R"({"ok":false})", .delay = 3s});
    test::FakeTools tools;
    tools.installFile("powershell.exe");
    test::ScopedEnv inventory("FAKE_POWERSHELL_SCAN_DEVICES_OUTPUT", R"({"devices":[],"computer":{}})");
    Interface ui(quick);
    const auto page = ui.firstWindow();
    ASSERT_FALSE(page.empty());
    for (const char* route : {"terms", "scan"}) {
        auto answer = platform::httpSend(Context::background(), {.method = "POST", .url = apiURL(page, route), .body = ""}, 10s, {});
        ASSERT_TRUE(answer && answer->status == 200) << route;
    }
    ASSERT_TRUE(ui.endsWithin(60s));
    const auto reports = support.requestsTo("/api/report.php");
    ASSERT_FALSE(reports.empty()) << "no report at all";
    EXPECT_NE(reports.front().header("X-Machine-Token"), reports.back().header("X-Machine-Token"))
        << "the refused report was not sent again";
    EXPECT_EQ(reports.back().header("X-Machine-Token"), support.issuedTokens().back());
}

TEST_F(Gui, SecondStartShowsTheFirstAndServesNothing) {
    GuiOptions noWindow = quick;
    noWindow.openWindow = false;
    Interface first(noWindow);
    std::string firstFile;
    for (auto waited = 0ms; firstFile.empty() && waited < 60s; waited += 10ms) {
        firstFile = platform::readFile(instancePath()).value_or("");
        std::this_thread::sleep_for(10ms);
    }
    InstanceInfo info;
    ASSERT_TRUE(json::unmarshal(firstFile, info));
    for (bool window : {true, false}) {
        GuiOptions second = quick;
        second.openWindow = window;
        Interface other(second);
        EXPECT_EQ(other.firstWindow(), pageAddress(info.Port, info.Token)) << "a window also with --nowindow";
        EXPECT_TRUE(other.endsWithin(10s)) << "it returns at once";
        EXPECT_EQ(platform::readFile(instancePath()).value_or(""), firstFile) << "no second server";
    }
}

TEST_F(Gui, StaleOrBrokenInstanceFilesAreIgnored) {
    int stalePort = 0;
    {
        auto gone = platform::HttpServer::start(0, [](const platform::ServerRequest&) { return platform::ServerResponse{}; });
        ASSERT_TRUE(gone);
        stalePort = (*gone)->port();
    }
    for (const std::string& text : {json::marshal(InstanceInfo{stalePort, std::string(32, 'a')}),
                                   std::string(R"({"port":0,"token":"x"})"), std::string("{port")}) {
        ASSERT_TRUE(platform::writeFile(instancePath(), text));
        EXPECT_EQ(existingInstance(), "") << text;
    }
    Interface ui(quick);
    const auto page = ui.firstWindow();
    ASSERT_FALSE(page.empty());
    InstanceInfo info;
    ASSERT_TRUE(json::unmarshal(platform::readFile(instancePath()).value_or(""), info));
    EXPECT_EQ(pageAddress(info.Port, info.Token), page) << "the file was rewritten";
    EXPECT_EQ(existingInstance(), page);
}

TEST(AppWindow, ArgumentsOfTheApplicationWindow) {
    test::TempDir programData;
    test::ScopedEnv dataEnv("ProgramData", programData.path().c_str());
    const std::string page = "http://127.0.0.1:5000/?t=abc";
    EXPECT_EQ(windowArguments(page),
              (std::vector<std::string>{"--app=" + page, "--user-data-dir=" + platform::joinPath(dataDir(), "window"),
                                        "--window-size=1320,860", "--no-first-run", "--no-default-browser-check",
                                        "--disable-features=Translate"}));
}

} // namespace
} // namespace velkor
