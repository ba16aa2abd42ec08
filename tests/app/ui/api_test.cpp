/*
 * Tests the interface's HTTP routes from request to effect: who is served, which calls start a
 * job, and what the settings write to the config file. Each test builds an App on fake operations,
 * puts its routes on a loopback server and sends real requests. A call passes the host and token
 * check, changes the App's state or the config, and answers in JSON; tests then read that state
 * through snapshot(), set() or loadConfig(). Jobs run on after the answer, so waitForJobs() must
 * come before their results are read.
 */
#include "app/ui/api.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "app/ui/guard_cases.h"
#include "app/ui/workflow_fakes.h"
#include "base/json.h"
#include "common/config.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// The interface's handler on a real loopback server, asked over a real socket.
class Api : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv dataEnv{"ProgramData", programData.path().c_str()};
    test::ScopedEnv demoEnv{"VELKOR_DEMO", nullptr};
    test::Fakes fakes;
    std::unique_ptr<App> app;
    // Atomic because the hooks run while the test's own thread is waiting for the answer, so on
    // another thread.
    std::atomic<int> reboots = 0;
    std::atomic<int> agentTasks = 0;
    std::unique_ptr<platform::HttpServer> server;

    void SetUp() override {
        // The two refer to each other: the App needs the fakes' operations to be built, and only
        // then can the fakes be given the App.
        app = std::make_unique<App>(fakes.ops());
        fakes.app = app.get();
        const ApiHooks hooks{.reboot = [this](const Context&) -> Result<void> {
                                 ++reboots;
                                 return {};
                             },
                             .ensureAgentTask = [this](const Context&) { ++agentTasks; }};
        // Port 0 lets the system choose a free one, so tests can run side by side; ask() reads the
        // real number from the server.
        auto started = platform::HttpServer::start(0, routes(*app, hooks));
        ASSERT_TRUE(started) << started.error().text();
        server = std::move(*started);
    }
    // The server goes first: its routes hold a reference to the App and could still be serving a
    // request.
    void TearDown() override {
        server.reset();
        app.reset();
    }

    httplib::Result ask(const std::string& method, const std::string& target, const std::string& body = "",
                        httplib::Headers headers = {}) {
        return test::askLoopback(server->port(), method, target, body, std::move(headers));
    }
    // An API call with the token; the answer's JSON text.
    std::string api(const std::string& method, const std::string& path, const std::string& body = "") {
        auto answer = ask(method, path, body, {{"X-Token", app->token()}});
        if (!answer) return "(no answer)";
        EXPECT_EQ(answer->status, 200) << path;
        EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
        EXPECT_TRUE(answer->body.ends_with("}\n")) << path;
        return answer->body;
    }
    // set() is the way to the live state here: the callback only copies the flag out and changes
    // nothing.
    bool seenOnce() {
        bool seen = false;
        app->set([&](WorkflowState& s) { seen = s.seenOnce; });
        return seen;
    }
    void scanAndWait() {
        // A failed ASSERT leaves this helper only; the test that called it goes on.
        ASSERT_TRUE(app->startScan());
        app->waitForJobs();
    }
};

// The order of the cases counts. Those up to "no token" are all refused, so at that point the App
// must not have noted any activity; the ones served come later and set the flag.
TEST_F(Api, HostAndTokenDecideWhoIsServed) {
    for (const auto& c : test::guardCases(server->port(), app->token())) {
        auto answer = ask("GET", c.target, "", c.headers);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        EXPECT_EQ(answer->get_header_value("X-Frame-Options"), "DENY") << c.name;
        if (c.status == 403) {
            EXPECT_EQ(answer->body, "forbidden\n") << c.name;
        }
        if (c.name == "no token") {
            EXPECT_FALSE(seenOnce()) << "refused requests are no activity";
        }
    }
    EXPECT_TRUE(seenOnce());
    auto page = ask("GET", "/");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(ask("GET", "/app.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(Api, StateBeforeAnyScan) {
    EXPECT_EQ(api("GET", "/api/state"), json::marshal(app->snapshot()) + "\n");
    // Before the first scan the list is null and not [], which lets the page tell "not scanned"
    // from "nothing found".
    EXPECT_NE(api("GET", "/api/state").find(R"("drivers":null,"lastScan":"","computer":{"name":"","manufacturer":"",)"),
              std::string::npos);
    EXPECT_EQ(api("POST", "/api/ping"), "{\"ok\":true}\n");
}

// One session in order, because each step needs the one before: no scan without accepted terms,
// and no install before a scan has found drivers. For each of these actions a GET is refused and
// must leave no trace.
TEST_F(Api, JobsNeedPostAndAcceptedTerms) {
    EXPECT_EQ(api("POST", "/api/scan"), "{\"ok\":false}\n") << "terms not accepted";
    EXPECT_EQ(api("GET", "/api/terms"), "{\"ok\":false}\n");
    EXPECT_EQ(api("POST", "/api/terms"), "{\"ok\":true}\n");
    EXPECT_EQ(loadConfig().TermsVersion, "2026-10-13");
    EXPECT_NE(api("GET", "/api/state").find("\"termsAccepted\":true"), std::string::npos);
    EXPECT_EQ(api("GET", "/api/scan"), "{\"ok\":false}\n");
    EXPECT_EQ(api("POST", "/api/scan"), "{\"ok\":true}\n");
    app->waitForJobs();
    // A body that cannot be parsed is not an error of its own: it leaves the list of ids empty,
    // and that is refused.
    EXPECT_EQ(api("POST", "/api/install", "not JSON"), "{\"ok\":false}\n") << "an empty list is refused";
    EXPECT_EQ(api("GET", "/api/install", R"({"ids":["a"],"skipRestore":true})"), "{\"ok\":false}\n");
    // Keys are matched without regard to case, so IDS fills ids.
    EXPECT_EQ(api("POST", "/api/install", R"({"IDS":["a"],"skipRestore":true})"), "{\"ok\":true}\n");
    app->waitForJobs();
    EXPECT_EQ(fakes.restoreCalls, 0) << "skipRestore arrived";
    EXPECT_EQ(api("GET", "/api/reboot"), "{\"ok\":false}\n");
    EXPECT_EQ(reboots, 0);
    EXPECT_EQ(api("POST", "/api/reboot"), "{\"ok\":true}\n");
    EXPECT_EQ(reboots, 1);
}

// Dismissing returns from "done" to "results" and does nothing in "idle" or while a job runs.
// Unlike the actions that start something, it also works by GET, as the later call shows.
TEST_F(Api, DismissLeavesAFinishedScreenOnly) {
    EXPECT_EQ(api("POST", "/api/dismiss"), "{\"ok\":true}\n");
    EXPECT_EQ(app->snapshot().Phase, "idle");
    scanAndWait();
    ASSERT_TRUE(app->startInstall({"a"}, true));
    app->waitForJobs();
    // The install has already finished, so the flag is set by hand to look like a running job.
    app->set([](WorkflowState& s) { s.busy = true; });
    api("POST", "/api/dismiss");
    EXPECT_EQ(app->snapshot().Phase, "done") << "nothing changes while a job runs";
    app->set([](WorkflowState& s) { s.busy = false; });
    api("GET", "/api/dismiss");
    const auto state = app->snapshot();
    EXPECT_EQ(state.Phase, "results");
    // Only "a" was installed and keeps its "done"; the other driver had been marked as skipped and
    // is plain again.
    EXPECT_EQ(state.Drivers[0].Status, "done");
    EXPECT_EQ(state.Drivers[1].Status, "") << "skipped marks go";
}

// Follows one config through a series of saves, each building on the last: blank, unreachable,
// connected, unchanged, new key.
TEST_F(Api, SettingsAreNormalisedSavedAndEnrolled) {
    EXPECT_EQ(api("GET", "/api/settings"), R"({"connected":false,"enrollKey":"","ok":true,"serverUrl":""})" "\n");
    // An address of blanks counts as none: the key is trimmed and saved, no connection is tried
    // and the message is empty.
    EXPECT_EQ(api("POST", "/api/settings", R"({"serverUrl":"  ","enrollKey":" k "})"), R"({"message":"","ok":true})" "\n");
    EXPECT_EQ(loadConfig().EnrollKey, "k");

    test::FakeServer support;
    const std::string bare = support.url().substr(std::string("http://").size());
    // Without a scheme the address gets https://, which the plain fake cannot speak.
    const auto failed = api("POST", "/api/settings", R"({"serverUrl":" )" + bare + R"(// ","enrollKey":"k"})");
    // The middle of the message is the connection's own error, which differs between systems, so
    // only its start and end are compared.
    EXPECT_TRUE(failed.starts_with(R"({"error":"ההגדרות נשמרו, אך החיבור לשרת נכשל: )")) << failed;
    EXPECT_TRUE(failed.ends_with(R"(","ok":false})" "\n")) << failed;
    EXPECT_EQ(loadConfig().ServerURL, "https://" + bare) << "saved even though the connection failed";

    EXPECT_EQ(api("POST", "/api/settings", R"({"serverUrl":")" + support.url() + R"(/","enrollKey":"k"})"),
              R"({"message":"מחובר לשרת ולקור","ok":true})" "\n");
    const Config enrolled = loadConfig();
    EXPECT_EQ(enrolled.ServerURL, support.url());
    EXPECT_EQ(enrolled.MachineToken, "token-1");
    // The count covers the failed attempt too: the agent's task is set up only once the server has
    // answered.
    EXPECT_EQ(agentTasks, 1);
    EXPECT_NE(api("GET", "/api/settings").find(R"("connected":true)"), std::string::npos);

    // The same settings again keep the token: no new enrolment.
    EXPECT_EQ(api("POST", "/api/settings", R"({"serverUrl":")" + support.url() + R"(","enrollKey":"k"})"),
              R"({"message":"מחובר לשרת ולקור","ok":true})" "\n");
    EXPECT_EQ(support.requestsTo("/api/enroll.php").size(), 1u);
    EXPECT_EQ(loadConfig().MachineToken, "token-1");
    // A new key drops it.
    api("POST", "/api/settings", R"({"serverUrl":")" + support.url() + R"(","enrollKey":"k2"})");
    EXPECT_EQ(support.requestsTo("/api/enroll.php").size(), 2u);
}

// The allowed publishers are the setup's alone: neither the page's settings (even
// when they name a list), nor the terms, nor the server's enrolment answer
// change them.
TEST_F(Api, SettingsAndEnrolmentLeaveTheAllowedPublishers) {
    // Saved before the first request, as the setup would leave it; every later save has to carry
    // it along.
    const SignerList setupList{"CN=Vendor, O=Vendor", "0123456789abcdef0123456789abcdef01234567"};
    ASSERT_TRUE(saveConfig(Config{.AllowedSigners = setupList}));
    test::FakeServer support;
    // An empty list, another list and null: each would replace or clear the saved one if the
    // page's field were read.
    for (const char* list : {R"([])", R"(["CN=Attacker"])", R"(null)"}) {
        SCOPED_TRACE(list);
        const auto body = R"({"serverUrl":")" + support.url() + R"(","enrollKey":"k","allowedSigners":)" + list + "}";
        EXPECT_EQ(api("POST", "/api/settings", body), R"({"message":"מחובר לשרת ולקור","ok":true})" "\n");
        EXPECT_EQ(loadConfig().AllowedSigners, setupList);
    }
    // Shows that the config really was rewritten with the server's answer; without that, an
    // unchanged list would prove nothing.
    EXPECT_EQ(loadConfig().MachineToken, "token-1") << "the server's answer was stored";
    api("POST", "/api/terms");
    EXPECT_EQ(loadConfig().AllowedSigners, setupList);
}

// The token and the packages must not travel in the clear: plain http:// only to
// this machine, and a refused address saves nothing.
TEST_F(Api, SettingsRefuseAPlainAddressOfAnotherMachine) {
    // Each field has a value of its own, so a partial save or a cleared token shows up in the
    // comparison.
    const Config before{.ServerURL = "https://kept.example", .EnrollKey = "k", .MachineToken = "t", .TermsVersion = "v"};
    const std::string refused =
        R"x({"error":"כתובת השרת חייבת להתחיל ב־https. כתובת http מותרת רק לשרת שבמחשב זה.","ok":false})x" "\n";
    for (const std::string url : {"http://example.com", "HTTP://EXAMPLE.COM/api", "http://127.0.0.1.evil.com/",
                                  "http://localhost.evil.com", "ftp://support.example", "http://192.168.1.5:8080"}) {
        SCOPED_TRACE(url);
        // Saved again in each round, so one address that gets through does not make the following
        // ones fail.
        ASSERT_TRUE(saveConfig(before));
        EXPECT_EQ(api("POST", "/api/settings", json::write(json::Value{{"serverUrl", url}, {"enrollKey", "new"}})), refused);
        const auto after = loadConfig();
        EXPECT_EQ(after.ServerURL, before.ServerURL);
        EXPECT_EQ(after.EnrollKey, before.EnrollKey);
        EXPECT_EQ(after.MachineToken, before.MachineToken);
    }
    // A refused address ends the request before any connection, so no agent task is set up either.
    EXPECT_EQ(agentTasks, 0);
}

} // namespace
} // namespace velkor
