// The agent's versions in the panel: what each role is shown, and that only an
// admin changes a version's rollout.

#include "base/base64.h"
#include "panel_fixture.h"
#include "platform/fs.h"
#include "support/release_fixtures.h"

namespace velkor::test {
namespace {

// Publishes the fixtures' signed file as 1.0.2, for the pilots.
void publishAgent(Panel& test) {
    const auto file = test.dir.file("VelkorDrivers.exe");
    ASSERT_TRUE(platform::writeFile(file, release::signedFile));
    ASSERT_TRUE(platform::writeFile(file + ".sig", base64Encode(release::fromHex(release::signature_a)) + "\n"));
    ASSERT_TRUE(platform::writeFile(test.dir.file("release.pem"), release::pem_a));
    const auto ran = test.run({"agent", "publish", file, "--version", "1.0.2", "--signature", file + ".sig",
                               "--release-key", test.dir.file("release.pem")});
    ASSERT_EQ(ran.Code, 0) << ran.Err;
}

void reportsVersion(Panel& test, const std::string& tenantKey, const std::string& id, const std::string& version) {
    const auto token = test.enrolled(tenantKey, id);
    auto report = ServerTest::reportWith({});
    report.AppVersion = version;
    ASSERT_TRUE(test.send("POST", "/api/report.php", json::marshal(report), id, token).OK);
}

TEST_P(Panel, TheAgentsPageShowsEachRoleItsOwnAndOnlyAnAdminChangesAVersion) {
    publishAgent(*this);
    const auto acmeKey = tenantWithKey("acme");
    const auto betaKey = tenantWithKey("beta");
    reportsVersion(*this, acmeKey, "acme-pc-2", "1.0.1");
    reportsVersion(*this, betaKey, "beta-pc-2", "1.0.3");
    const auto dana = signIn("dana", "correct horse");
    const auto eli = signIn("eli", "battery staple");

    const auto admin = panel("GET", "/panel/api/agents", "", dana.Token);
    ASSERT_EQ(admin.Status, 200) << admin.Raw;
    EXPECT_EQ(admin.Body["fleet"], json::parse(R"([{"version":"","machines":2},{"version":"1.0.1","machines":1},
        {"version":"1.0.3","machines":1}])").value());
    ASSERT_EQ(admin.Body["versions"].size(), 1u);
    EXPECT_EQ(admin.Body["versions"][0]["version"], "1.0.2");
    EXPECT_EQ(admin.Body["versions"][0]["newest"], true);
    EXPECT_EQ(admin.Body["tenants"], json::Value({"acme", "beta"}));
    EXPECT_EQ(admin.Body["mayChange"], true);

    const auto technician = panel("GET", "/panel/api/agents", "", eli.Token);
    ASSERT_EQ(technician.Status, 200) << technician.Raw;
    EXPECT_EQ(technician.Body["fleet"], json::parse(R"([{"version":"","machines":1},{"version":"1.0.1","machines":1}])")
                                            .value())
        << "acme's machines only";
    EXPECT_TRUE(technician.Body["versions"].empty()) << "a version's counts are the whole fleet's";
    EXPECT_TRUE(technician.Body["tenants"].empty());
    EXPECT_EQ(technician.Body["mayChange"], false);

    const auto audited = countOf("SELECT COUNT(*) FROM audit_log");
    for (const auto* route : {"promote", "pause", "withdraw"}) {
        const auto path = std::string("/panel/api/agents/") + route;
        EXPECT_EQ(panel("POST", path, R"({"version":"1.0.2"})", eli.Token, eli.Csrf).Status, 403) << route;
    }
    EXPECT_EQ(panel("POST", "/panel/api/agents/pin", R"({"tenant":"acme","version":"1.0.2"})", eli.Token, eli.Csrf)
                  .Status,
              403);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log"), audited) << "nothing done";
    EXPECT_EQ(countOf("SELECT ring FROM agent_versions"), 0);

    const auto promoted = panel("POST", "/panel/api/agents/promote", R"({"version":"1.0.2"})", dana.Token, dana.Csrf);
    EXPECT_EQ(promoted.Status, 200) << promoted.Raw;
    EXPECT_EQ(countOf("SELECT ring FROM agent_versions"), 1);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log WHERE action = 'agent promote' AND actor = 'dana'"), 1);
    const auto garbled = panel("POST", "/panel/api/agents/promote", R"({"version":12})", dana.Token, dana.Csrf);
    EXPECT_EQ(garbled.Status, 400) << garbled.Raw;
}

} // namespace
} // namespace velkor::test
