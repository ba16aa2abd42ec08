// The product's own client against the real support server program: enrolment,
// every operation, and the rule that a 401 means enrolling afresh.

#include <gtest/gtest.h>

#include "app/remote/operations.h"
#include "app/remote/remote.h"
#include "base/json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/support_server.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

class RealServer : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::SupportServer server;

    Remote clientWith(std::string key, std::string base = "") {
        Remote remote{.cfg = {.ServerURL = server.url() + base, .EnrollKey = std::move(key), .MachineID = "machine-1"}};
        EXPECT_TRUE(saveConfig(remote.cfg));
        return remote;
    }

    json::Value shown(const std::string& machine) {
        auto parsed = json::parse(server.value({"machine", "show", machine, "--json"}));
        return parsed ? *parsed : json::Value();
    }
};

ScanResult scannedWith(std::vector<Driver> drivers) {
    ScanResult result{.Drivers = std::move(drivers)};
    result.Computer.Name = "PC-1";
    result.When.seconds = 1'800'000'000;
    return result;
}

TEST_F(RealServer, EveryOperationOfTheClient) {
    auto remote = clientWith(server.tenantWithKey("acme"), "/velkor"); // behind a path prefix
    const auto ctx = Context::background();
    ASSERT_TRUE(remote.ensureEnrolled(ctx));
    EXPECT_EQ(loadConfig().MachineToken, remote.cfg.MachineToken) << "the token is stored";

    const auto file = programData.file("driver.exe");
    const std::string content(300 * 1024, 'z');
    ASSERT_TRUE(platform::writeFile(file, content));
    const auto id = std::stoll(server.value({"package", "add", file, "--name", "LAN", "--class", "NET", "--version",
                                             "2.0", "--type", "exe", "--args", "-s", "--hwid", "PCI\\VEN_8086",
                                             "--everyone"}));

    std::vector<CatalogPkg> packages;
    ASSERT_TRUE(fetchCatalog(ctx, remote, {"PCI\\VEN_8086&DEV_1&SUBSYS_2", "ACPI\\X"}, packages));
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].ID, id);
    EXPECT_EQ(packages[0].Args, "-s");
    EXPECT_EQ(packages[0].SHA256, platform::toHex(platform::sha256(content)));
    EXPECT_EQ(packages[0].Size, static_cast<std::int64_t>(content.size()));

    std::string downloaded;
    ASSERT_TRUE(fetchPackage(ctx, remote, id, [&](std::string_view piece) -> Result<void> {
        downloaded.append(piece);
        return {};
    }));
    EXPECT_EQ(downloaded, content);
    auto refused = fetchPackage(ctx, remote, id + 1, [](std::string_view) -> Result<void> { return {}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "הורדת החבילה נכשלה (404)");

    const auto result = scannedWith({Driver{.ID = "pkg:1:abc", .Name = "LAN", .CurVersion = "1.0", .NewVersion = "2.0",
                                            .Tag = "critical"}});
    ASSERT_TRUE(sendReport(ctx, remote, buildReport(&result, true, "scan")));
    const auto machine = shown("machine-1");
    EXPECT_EQ(machine["machine"]["updates"], 1);
    EXPECT_EQ(machine["machine"]["critical"], 1);
    EXPECT_EQ(machine["machine"]["rebootRequired"], true);
    EXPECT_EQ(machine["drivers"][0]["id"], "pkg:1:abc");

    const auto job = std::stoll(server.value({"job", "add", "--machine", "machine-1", "--ref", "pkg:1:abc"}));
    std::vector<Job> jobs;
    ASSERT_TRUE(fetchJobs(ctx, remote, jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].ID, job);
    EXPECT_EQ(jobs[0].Refs, std::vector<std::string>{"pkg:1:abc"});
    ASSERT_TRUE(sendJobResult(ctx, remote, job, "running", ""));
    ASSERT_TRUE(sendJobResult(ctx, remote, job, "done", "✓ LAN → 2.0"));
    const auto listed = json::parse(server.value({"jobs", "--machine", "machine-1", "--json"}));
    EXPECT_EQ((*listed)[0]["status"], "done");
    EXPECT_EQ((*listed)[0]["log"], "✓ LAN → 2.0");
}

TEST_F(RealServer, ARevokedTokenIsAnsweredWith401AndTheClientEnrolsAfresh) {
    auto remote = clientWith(server.tenantWithKey("acme"));
    const auto ctx = Context::background();
    ASSERT_TRUE(remote.ensureEnrolled(ctx));
    const auto first = remote.cfg.MachineToken;
    ASSERT_EQ(server.command({"machine", "revoke", "machine-1"}).exitCode, 0);
    // A revoked machine ID enrols again only once an admin readmits it.
    ASSERT_EQ(server.command({"machine", "approve", "machine-1"}).exitCode, 0);
    std::vector<Job> jobs;
    ASSERT_TRUE(fetchJobs(ctx, remote, jobs)) << "one re-enrolment and one retry";
    EXPECT_NE(remote.cfg.MachineToken, first);
    EXPECT_EQ(loadConfig().MachineToken, remote.cfg.MachineToken);
}

TEST_F(RealServer, RefusalsReachTheUserInHebrew) {
    auto noKey = clientWith("");
    auto bootstrap = noKey.ensureEnrolled(Context::background());
    ASSERT_FALSE(bootstrap);
    EXPECT_EQ(bootstrap.error().text(), "לא ניתן לקבל מפתח רישום מהשרת: השרת אינו מחלק מפתחות רישום. הזינו בהגדרות "
                                        "את מפתח הרישום שקיבלתם מהתמיכה.");
    auto wrongKey = clientWith(std::string(40, '0'));
    auto refused = wrongKey.ensureEnrolled(Context::background());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "מפתח הרישום אינו מוכר לשרת. בדקו שהוזן במלואו, או בקשו מהתמיכה מפתח חדש "
                                      "והזינו אותו בהגדרות.");
}

} // namespace
} // namespace velkor
