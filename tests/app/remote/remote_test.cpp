#include "app/remote/remote.h"

#include <gtest/gtest.h>

#include "app/remote/operations.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/fake_server.h"
#include "support/fake_tools.h"
#include "support/raw_capture.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// An enrolled machine talking to the fake server.
class RemoteTest : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::FakeServer server;
    Remote remote{.cfg = {.ServerURL = server.url(), .EnrollKey = "key-1", .MachineID = "machine-1"}};

    // config.json names the same server, as it does for every client newRemote makes.
    void SetUp() override { ASSERT_TRUE(saveConfig(remote.cfg)); }

    Result<void> doPath(const std::string& path, std::string* response = nullptr) {
        return remote.send(Context::background(), "GET", path, std::nullopt, response);
    }
};

// A server answer and what send must make of it.
struct EnvelopeCase {
    const char* name;
    int status;
    std::string body;
    const char* error; // nullptr: success
};

void expectOutcome(const EnvelopeCase& c, const Result<void>& r) {
    if (c.error == nullptr) {
        EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
}

TEST_F(RemoteTest, EnvelopeAndStatusRules) {
    const std::string huge = R"({"ok":true,"pad":")" + std::string(9 * 1024 * 1024, 'x') + "\"}";
    const EnvelopeCase cases[] = {
        {"ok false", 200, R"({"ok": false})", "שגיאת שרת (200)"},
        {"html", 200, "<html><body>maintenance</body></html>", "שגיאת שרת (200)"},
        {"server error with ok", 500, R"({"ok": true})", "שגיאת שרת (500)"},
        {"error text", 404, R"({"ok": false, "error": "x"})", "x"},
        {"ok with error text", 200, R"({"ok": true, "error": "x"})", nullptr},
        {"ok of the wrong type", 200, R"({"ok": "true"})", "שגיאת שרת (200)"},
        {"redirect status", 302, R"({"ok": true})", "שגיאת שרת (302)"},
        {"over 8 MiB", 200, huge, "שגיאת שרת (200)"},
    };
    for (const auto& c : cases) {
        server.answer("/api/x", {.status = c.status, .body = c.body});
        auto r = doPath("/api/x");
        expectOutcome(c, r);
    }
    server.answer("/api/x", {.status = 401, .body = R"({"ok": true})"});
    auto unauthorized = doPath("/api/x");
    ASSERT_FALSE(unauthorized);
    EXPECT_TRUE(unauthorized.error().is(errUnauthorized));
    EXPECT_EQ(unauthorized.error().text(), "unauthorized");
}

TEST_F(RemoteTest, HeadersOnEveryJsonCall) {
    test::RawCapture capture;
    Remote bare{.cfg = {.ServerURL = capture.url()}};
    ASSERT_TRUE(bare.send(Context::background(), "GET", "/api/bootstrap.php", std::nullopt, nullptr));
    const auto sent = capture.request();
    EXPECT_TRUE(sent.starts_with("GET /api/bootstrap.php HTTP/1.1\r\n")) << sent;
    for (const char* line : {"\r\nContent-Type: application/json\r\n", "\r\nUser-Agent: VelkorDrivers/1.0.1\r\n"}) {
        EXPECT_NE(sent.find(line), std::string::npos) << line << " also on a GET without a body:\n" << sent;
    }
    // Present even when empty: the value is empty, the header is there.
    for (const char* name : {"\r\nX-Machine-Id:", "\r\nX-Machine-Token:"}) {
        EXPECT_NE(sent.find(name), std::string::npos) << name << " missing:\n" << sent;
    }
    EXPECT_TRUE(sent.ends_with("\r\n\r\n")) << "no body";
}

TEST_F(RemoteTest, NoServerUrlMeansNoRequestAndNoIdentifier) {
    Remote unconfigured{.cfg = {.EnrollKey = "k"}};
    auto r = unconfigured.ensureEnrolled(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "לא הוגדר שרת");
    EXPECT_EQ(unconfigured.cfg.MachineID, "");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(unconfigured.configured());
    EXPECT_TRUE(remote.configured());
}

TEST_F(RemoteTest, EnrolmentSendsItsBodyAndStoresTheToken) {
    ASSERT_TRUE(remote.ensureEnrolled(Context::background()));
    const auto enrol = server.requestsTo("/api/enroll.php");
    ASSERT_EQ(enrol.size(), 1u);
    EXPECT_EQ(enrol[0].method, "POST");
    EXPECT_EQ(enrol[0].body, R"({"enrollKey":"key-1","hostname":")" + platform::hostName() + R"(","machineId":"machine-1"})");
    EXPECT_EQ(enrol[0].header("X-Machine-Id"), "machine-1");
    EXPECT_EQ(remote.cfg.MachineToken, "token-1");
    EXPECT_EQ(loadConfig().MachineToken, "token-1") << "saved";
    ASSERT_TRUE(remote.ensureEnrolled(Context::background()));
    EXPECT_EQ(server.requests().size(), 1u) << "an enrolled machine makes no request";
}

TEST_F(RemoteTest, EnrolmentWithoutTokenEnrolsAgainNextTime) {
    server.setIssueTokens(false);
    ASSERT_TRUE(remote.ensureEnrolled(Context::background()));
    EXPECT_EQ(remote.cfg.MachineToken, "");
    ASSERT_TRUE(remote.ensureEnrolled(Context::background()));
    EXPECT_EQ(server.requestsTo("/api/enroll.php").size(), 2u);
}

TEST_F(RemoteTest, MissingKeyIsFetchedFirstEvenIfEmpty) {
    remote.cfg.EnrollKey = "";
    server.answer("/api/bootstrap.php", {.body = R"({"ok":true})"});
    ASSERT_TRUE(remote.ensureEnrolled(Context::background()));
    const auto enrol = server.requestsTo("/api/enroll.php");
    ASSERT_EQ(enrol.size(), 1u);
    EXPECT_TRUE(enrol[0].body.starts_with(R"({"enrollKey":"",)")) << enrol[0].body;

    Remote fresh{.cfg = {.ServerURL = server.url(), .MachineID = "m"}};
    server.answer("/api/bootstrap.php", {.status = 503, .body = R"({"ok":false,"error":"down"})"});
    auto failed = fresh.ensureEnrolled(Context::background());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "לא ניתן לקבל מפתח רישום מהשרת: down");
}

// Whatever put the address into config.json (the setup's trailer, say), nothing
// goes in the clear to another machine. The fake server stands as the proxy, so
// anything sent would reach it.
TEST_F(RemoteTest, PlainHTTPToAnotherMachineIsNeverSent) {
    test::ScopedEnv proxy("HTTP_PROXY", server.url().c_str());
    test::ScopedEnv lowerProxy("http_proxy", server.url().c_str());
    for (const char* url : {"http://support.example/api", "HTTP://SUPPORT.EXAMPLE/api", "http://127.0.0.1.evil.example"}) {
        SCOPED_TRACE(url);
        Remote plain{.cfg = {.ServerURL = url, .EnrollKey = "k", .MachineID = "m", .MachineToken = "t"}};
        std::vector<Job> jobs;
        const Result<void> outcomes[] = {
            Remote{.cfg = {.ServerURL = url, .EnrollKey = "k", .MachineID = "m"}}.ensureEnrolled(Context::background()),
            fetchJobs(Context::background(), plain, jobs),
            fetchPackage(Context::background(), plain, 7, [](std::string_view) { return Result<void>{}; }),
        };
        for (const auto& outcome : outcomes) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().text(), "כתובת השרת חייבת להתחיל ב־https. כתובת http מותרת רק לשרת שבמחשב זה.");
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

// Another program writes config.json at this moment (the case's argument), in a
// child process, while the server handles the enrolment.
VELKOR_CHILD(write_config_meanwhile) {
    const std::string what = args.at(0);
    auto stored = updateConfig([&](Config& c) {
        if (what == "terms") c.TermsVersion = "2026-10-13";
        if (what == "server") {
            c.ServerURL = "https://new.example";
            c.EnrollKey = "new-key";
            c.MachineToken.clear();
        }
    });
    return stored ? 0 : 3;
}

// An enrolment's copy of the configuration is minutes old when it stores the
// token: what was saved meanwhile stays, and a token from a server no longer
// configured is not stored under the new address.
TEST_F(RemoteTest, EnrolmentKeepsWhatAnotherProcessSavedMeanwhile) {
    const struct {
        const char* meanwhile;
        Config want;
    } cases[] = {
        {"terms", {.ServerURL = server.url(), .EnrollKey = "key-1", .MachineID = "machine-1", .MachineToken = "token-1",
                   .TermsVersion = "2026-10-13"}},
        {"server", {.ServerURL = "https://new.example", .EnrollKey = "new-key", .MachineID = "machine-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        ASSERT_TRUE(saveConfig({.ServerURL = server.url(), .EnrollKey = "key-1", .MachineID = "machine-1"}));
        Remote enrolling = newRemote();
        server.setRequestObserver([&](const test::RecordedRequest& request) {
            if (!request.target.starts_with("/api/enroll.php")) return;
            auto exit = platform::runChild(Context::background(),
                                           {.program = test::selfPath(), .args = test::childArgs("write_config_meanwhile", {c.meanwhile})});
            EXPECT_TRUE(exit && exit->exitCode == 0);
        });
        ASSERT_TRUE(enrolling.ensureEnrolled(Context::background()));
        server.setRequestObserver({});
        EXPECT_EQ(enrolling.cfg.MachineToken, server.issuedTokens().back()) << "this run uses what it was given";
        EXPECT_EQ(encodeConfig(loadConfig()), encodeConfig(c.want));
    }
}

TEST_F(RemoteTest, CallEnrolsAgainOnceAfter401) {
    std::vector<Job> jobs;
    ASSERT_TRUE(fetchJobs(Context::background(), remote, jobs));
    server.revokeTokens();
    ASSERT_TRUE(fetchJobs(Context::background(), remote, jobs)) << "the second attempt carries the new token";
    EXPECT_EQ(server.requestsTo("/api/enroll.php").size(), 2u);
    EXPECT_EQ(server.requestsTo("/api/jobs.php").size(), 3u);
    EXPECT_EQ(server.requestsTo("/api/jobs.php").back().header("X-Machine-Token"), "token-2");

    server.answer("/api/jobs.php", {.status = 401, .body = R"({"ok":true})"});
    auto refused = fetchJobs(Context::background(), remote, jobs);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(errUnauthorized));
    EXPECT_EQ(server.requestsTo("/api/enroll.php").size(), 3u) << "exactly one re-enrolment";
    EXPECT_EQ(server.requestsTo("/api/jobs.php").size(), 5u) << "exactly one retry";
}

TEST_F(RemoteTest, ReportIsPostedWholeAndRetriedOnceAfterARevokedToken) {
    ScanResult result;
    result.Computer.Name = "PC <1>";
    result.When = Timestamp{1797311411, 0, 7200};
    result.Drivers = {Driver{.ID = "a", .Name = "Disk", .Tag = "critical"}};
    const auto report = buildReport(&result, false, "agent");
    const std::string body = json::marshal(report);

    ASSERT_TRUE(sendReport(Context::background(), remote, report));
    server.revokeTokens();
    ASSERT_TRUE(sendReport(Context::background(), remote, report));

    const auto sent = server.requestsTo("/api/report.php");
    ASSERT_EQ(sent.size(), 3u) << "one report, then the refused one and its retry";
    for (const auto& request : sent) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, body);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    EXPECT_NE(body.find(R"("name":"PC \u003c1\u003e")"), std::string::npos) << body;
    EXPECT_EQ(sent[1].header("X-Machine-Token"), "token-1");
    EXPECT_EQ(sent[2].header("X-Machine-Token"), "token-2");
    EXPECT_EQ(server.requestsTo("/api/enroll.php").size(), 2u) << "exactly one re-enrolment";
}

// Every operation follows the caller's context as well as its own limit.
TEST_F(RemoteTest, OperationsEndWithTheCallersContext) {
    remote.cfg.MachineToken = "t";
    for (const char* path : {"/api/catalog.php", "/api/report.php", "/api/jobs.php", "/api/package.php"}) {
        server.answer(path, {.never = true});
    }
    std::vector<CatalogPkg> packages;
    std::vector<Job> jobs;
    const std::pair<const char*, std::function<Result<void>(const Context&)>> operations[] = {
        {"catalogue", [&](const Context& c) { return fetchCatalog(c, remote, {}, packages); }},
        {"report", [&](const Context& c) { return sendReport(c, remote, buildReport(nullptr, false, "agent")); }},
        {"jobs", [&](const Context& c) { return fetchJobs(c, remote, jobs); }},
        {"job result", [&](const Context& c) { return sendJobResult(c, remote, 1, "done", ""); }},
        {"package", [&](const Context& c) { return fetchPackage(c, remote, 1, [](std::string_view) { return Result<void>{}; }); }},
    };
    for (const auto& [name, operation] : operations) {
        ScopedContext ctx(Context::background(), 200ms);
        auto r = operation(ctx);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().is(errDeadlineExceeded)) << name << ": " << r.error().text();
    }
    ScopedContext cancelled(Context::background());
    cancelled.cancel();
    auto r = fetchJobs(cancelled, remote, jobs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled)) << r.error().text();
}

TEST_F(RemoteTest, BaseUrlWithAPathKeepsIt) {
    remote.cfg.ServerURL = server.url() + "/x";
    remote.cfg.MachineToken = "t";
    (void)remote.send(Context::background(), "GET", "/api/jobs.php", std::nullopt, nullptr);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/x/api/jobs.php");
}

TEST_F(RemoteTest, ServerThatNeverAnswersFailsAtTheDeadline) {
    server.answer("/api/x", {.never = true});
    remote.requestTimeout = 300ms;
    const auto started = Clock::now();
    auto r = doPath("/api/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errDeadlineExceeded)) << r.error().text();
    EXPECT_LT(Clock::now() - started, 30s);

    remote.requestTimeout = 45s;
    ScopedContext ctx(Context::background(), 300ms);
    auto cancelled = remote.send(ctx, "GET", "/api/x", std::nullopt, nullptr);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(errDeadlineExceeded)) << cancelled.error().text();
}

TEST_F(RemoteTest, RequestBodiesByteForByte) {
    std::vector<CatalogPkg> packages;
    ASSERT_TRUE(fetchCatalog(Context::background(), remote, {}, packages));
    EXPECT_EQ(server.requestsTo("/api/catalog.php").back().body, R"({"hwids":null})");
    ASSERT_TRUE(sendJobResult(Context::background(), remote, 7, "done", "installed <3> & rebooted"));
    EXPECT_EQ(server.requestsTo("/api/jobs.php").back().body,
              R"({"id":7,"log":"installed \u003c3\u003e \u0026 rebooted","status":"done"})");
}

TEST_F(RemoteTest, CatalogueAndJobsDecodeTheirMembers) {
    server.setCatalogue(R"([{"id":12,"name":"n","cls":"DISPLAY","version":"2.0","importance":"critical","type":"exe",)"
                        R"("args":"/s","sha256":"ab","size":1048576,"hwids":["PCI\\VEN_1"]},{"id":"bad"}])");
    std::vector<CatalogPkg> packages;
    auto r = fetchCatalog(Context::background(), remote, {"PCI\\VEN_1", "PCI\\VEN_1"}, packages);
    EXPECT_FALSE(r) << "the second entry's id is no number";
    ASSERT_EQ(packages.size(), 2u) << "what decoded comes back with the error";
    EXPECT_EQ(packages[0].Size, 1048576);
    EXPECT_EQ(packages[0].HWIDs, std::vector<std::string>{"PCI\\VEN_1"});
    EXPECT_EQ(server.requestsTo("/api/catalog.php").back().body, R"({"hwids":["PCI\\VEN_1","PCI\\VEN_1"]})");

    std::vector<Job> jobs{{1, "x", {}}};
    server.answer("/api/jobs.php", {.body = R"({"ok":true})"});
    ASSERT_TRUE(fetchJobs(Context::background(), remote, jobs));
    EXPECT_TRUE(jobs.empty()) << "no \"jobs\" member: no jobs";
    server.answer("/api/jobs.php", {.body = R"({"ok":true,"jobs":[{"id":5,"type":"install","refs":["wu:a"]}]})"});
    ASSERT_TRUE(fetchJobs(Context::background(), remote, jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Refs, std::vector<std::string>{"wu:a"});
}

TEST_F(RemoteTest, PackageDownloadAcceptsExactly200) {
    const std::string file(200 * 1024, 'z');
    server.setPackageFile(12, file);
    std::string received;
    const auto sink = [&received](std::string_view chunk) {
        received += chunk;
        return Result<void>{};
    };
    ASSERT_TRUE(fetchPackage(Context::background(), remote, 12, sink));
    EXPECT_EQ(received, file);
    const auto sent = server.requestsTo("/api/package.php").back();
    EXPECT_EQ(sent.target, "/api/package.php?id=12");
    EXPECT_EQ(sent.header("X-Machine-Token"), "token-1");
    EXPECT_EQ(sent.header("X-Machine-Id"), "machine-1");
    EXPECT_FALSE(sent.header("Content-Type").has_value());
    EXPECT_NE(sent.header("User-Agent"), "VelkorDrivers/1.0.1");

    received.clear();
    server.answer("/api/package.php", {.status = 206, .body = "partial"});
    auto partial = fetchPackage(Context::background(), remote, 12, sink);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().text(), "הורדת החבילה נכשלה (206)");
    EXPECT_EQ(received, "") << "the body is not read";

    server.answer("/api/package.php", {.status = 401, .body = R"({"ok":false})"});
    const auto enrolments = server.requestsTo("/api/enroll.php").size();
    auto refused = fetchPackage(Context::background(), remote, 12, sink);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "הורדת החבילה נכשלה (401)");
    EXPECT_EQ(server.requestsTo("/api/enroll.php").size(), enrolments) << "no re-enrolment";
    EXPECT_EQ(remote.cfg.MachineToken, "token-1") << "the token is kept";
}

TEST_F(RemoteTest, DownloadEndsWithTheSinksErrorOrACutShortBody) {
    server.setPackageFile(12, std::string(1024 * 1024, 'z'));
    std::size_t received = 0;
    auto refused = fetchPackage(Context::background(), remote, 12, [&](std::string_view chunk) -> Result<void> {
        received += chunk.size();
        return fail("disk full");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "disk full");
    EXPECT_LT(received, 1024u * 1024u) << "reading stops at the refusal";

    test::RawCapture cut(std::string(1000, 'z'), 200, 24);
    remote.cfg.ServerURL = cut.url();
    std::string file;
    auto shortened = fetchPackage(Context::background(), remote, 12, [&](std::string_view chunk) {
        file += chunk;
        return Result<void>{};
    });
    ASSERT_FALSE(shortened) << "a file cut short is no package";
    EXPECT_TRUE(shortened.error().text().starts_with("GET " + cut.url() + "/api/package.php?id=12: "))
        << shortened.error().text();
}

// What arrived of a body cut short is judged like a whole one.
TEST_F(RemoteTest, BodyCutShortIsJudgedByWhatArrived) {
    const EnvelopeCase cases[] = {
        {"whole document, connection lost after it", 200, R"({"ok":true})", nullptr},
        {"document cut in the middle", 200, R"({"ok":tr)", "שגיאת שרת (200)"},
        {"401 cut short", 401, R"({"ok":)", "unauthorized"},
    };
    for (const auto& c : cases) {
        test::RawCapture cut(c.body, c.status, 100);
        Remote client{.cfg = {.ServerURL = cut.url()}};
        auto r = client.send(Context::background(), "GET", "/api/x", std::nullopt, nullptr);
        expectOutcome(c, r);
        if (c.status == 401) {
            EXPECT_TRUE(!r && r.error().is(errUnauthorized)) << c.name;
        }
    }
}

TEST_F(RemoteTest, CancelledContextEndsARunningDownload) {
    server.answer("/api/package.php", {.body = std::string(1024 * 1024, 'p'), .contentType = "application/octet-stream",
                                       .trickle = 50ms});
    ScopedContext ctx(Context::background());
    std::size_t received = 0;
    const auto started = Clock::now();
    auto r = fetchPackage(ctx, remote, 1, [&](std::string_view chunk) {
        received += chunk.size();
        if (received >= 4096) ctx.cancel();
        return Result<void>{};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled)) << r.error().text();
    // Pieces reach the sink as they arrive, not once a large buffer has filled:
    // the cancellation comes a piece or two after the 4 KiB.
    EXPECT_LT(received, 64u * 1024u);
    EXPECT_LT(Clock::now() - started, 30s);
}

TEST(ReportBuilding, CountsAndStripsPackages) {
    ScanResult result;
    result.Computer.Name = "PC";
    result.WUError = "offline";
    result.When = Timestamp{1797311411, 999000000, 7200};
    result.Drivers = {Driver{.ID = "a", .Tag = "critical", .Status = "done"},
                      Driver{.ID = "b", .Tag = "ok"},
                      Driver{.ID = "c", .Tag = "critical", .Pkg = CatalogPkg{.ID = 3}},
                      Driver{.ID = "d", .Tag = "update", .Status = "failed"}};
    const auto report = buildReport(&result, true, "install");
    EXPECT_EQ(report.Drivers.size(), 4u);
    EXPECT_EQ(report.Updates, 2);
    EXPECT_EQ(report.Critical, 1);
    EXPECT_EQ(report.LastScan, "2026-12-15 07:10:11");
    EXPECT_TRUE(result.Drivers[2].Pkg.has_value()) << "the result in memory keeps its package";
    const auto text = json::marshal(report);
    EXPECT_EQ(text.find("\"pkg\""), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"appVersion":"1.0.1","computer":{"name":"PC",)"));
    EXPECT_TRUE(text.ends_with(R"("updates":2,"critical":1,"rebootRequired":true,"wuError":"offline","event":"install"})"));

    const auto empty = json::marshal(buildReport(nullptr, false, "agent"));
    EXPECT_EQ(empty, R"({"appVersion":"1.0.1","computer":{"name":"","manufacturer":"","model":"","os":"","osVersion":"",)"
                     R"("user":""},"lastScan":"","drivers":null,"updates":0,"critical":0,"rebootRequired":false,)"
                     R"("wuError":"","event":"agent"})");
    ScanResult none;
    none.When = result.When;
    EXPECT_NE(json::marshal(buildReport(&none, false, "scan")).find(R"("drivers":null,"updates":0,"critical":0)"),
              std::string::npos);
}

} // namespace
} // namespace velkor
