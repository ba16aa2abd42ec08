// The real server against what an agent can send about agent updates, on both
// engines: returns from versions it never took (which would pause a rollout for
// everyone), refusals of versions it was never offered, downloads of versions it
// is not offered, and fields past their bounds.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "hostile_fixture.h"
#include "platform/fs.h"
#include "server/storage/database.h"
#include "support/release_fixtures.h"

namespace velkor::test {
namespace {

std::string reportOf(const std::string& appVersion, const json::Value& rolledBack = nullptr,
                     const json::Value& refused = nullptr) {
    json::Value report = {{"appVersion", appVersion}, {"lastScan", "2026-01-02 03:04:05"}, {"event", "agent"}};
    if (!rolledBack.is_null()) report["rolledBack"] = rolledBack;
    if (!refused.is_null()) report["updateRefused"] = refused;
    return json::write(report);
}

// Publishes the fixtures' signed file as version, for the pilots (acme-pc-1, beta-pc-1).
void publishAgent(Hostile& test, const std::string& version) {
    const auto folder = platform::parentDir(test.server.dataFolder());
    const auto file = platform::joinPath(folder, "VelkorDrivers.exe");
    const auto sig = file + ".sig";
    const auto key = platform::joinPath(folder, "release.pem");
    ASSERT_TRUE(platform::writeFile(file, release::signedFile));
    ASSERT_TRUE(platform::writeFile(sig, base64Encode(release::fromHex(release::signature_a)) + "\n"));
    ASSERT_TRUE(platform::writeFile(key, release::pem_a));
    EXPECT_EQ(test.cli({"agent", "publish", file, "--version", version, "--signature", sig, "--release-key", key}),
              version) << "cli() gives the output without its newline";
}

json::Value versionListed(Hostile& test, const std::string& version) {
    for (const auto& v : test.cliJson({"agent", "versions", "--json"})) {
        if (v["version"] == version) return v;
    }
    return {};
}

TEST_P(Hostile, AgentUpdateClaimsAndDownloadsBeyondTheOfferChangeNothing) {
    for (const auto* as : {&acme1, &acme2, &beta1}) {
        ASSERT_EQ(agent(*as, "POST", "/api/report.php", reportOf("1.0.1")).Status, 200);
    }
    publishAgent(*this, "1.0.2");
    EXPECT_EQ(agent(beta1, "GET", "/api/jobs.php").Json["update"]["version"], "1.0.2") << "offered, not taken";
    const std::string huge(1024 * 1024, 'v');
    const struct {
        const char* name;
        const Agent* as;
        json::Value rolledBack;
        int status;
    } forged[] = {
        {"never offered", &acme2, {{"version", "1.0.2"}, {"reason", "made up"}}, 200},
        {"offered, never downloaded", &beta1, {{"version", "1.0.2"}, {"reason", "made up"}}, 200},
        {"never published", &acme1, {{"version", "9.9.9"}, {"reason", "made up"}}, 200},
        {"SQL for a version", &acme1, {{"version", "1.0.2' OR '1'='1"}, {"reason", "x"}}, 200},
        {"a megabyte of version", &acme1, {{"version", huge}, {"reason", "x"}}, 200},
        {"a version of the wrong type", &acme1, {{"version", 102}, {"reason", "x"}}, 400},
        {"rolledBack of the wrong type", &acme1, "1.0.2", 400},
    };
    for (const auto& c : forged) {
        const auto reply = agent(*c.as, "POST", "/api/report.php", reportOf("1.0.1", c.rolledBack));
        EXPECT_EQ(reply.Status, c.status) << c.name << ": " << reply.Body.substr(0, 200);
    }
    const auto before = versionListed(*this, "1.0.2");
    EXPECT_EQ(before["rolledBack"], 0);
    EXPECT_EQ(before["paused"], false);

    const auto root = platform::parentDir(server.dataFolder());
    for (const auto& [as, target] : std::vector<std::pair<const Agent*, std::string>>{
             {&acme2, "/api/agent.php?version=1.0.2"},
             {&acme1, "/api/agent.php?version=1.0.3"},
             {&acme1, "/api/agent.php?version=1.0.1"},
             {&acme1, "/api/agent.php"},
             {&acme1, "/api/agent.php?version=../../server.secret"},
             {&acme1, "/api/agent.php?version=1.0.2%00"},
         }) {
        const auto reply = agent(*as, "GET", target);
        EXPECT_EQ(reply.Status, 404) << as->Id << " " << target;
        EXPECT_EQ(reply.Body.find(release::signedFile), std::string::npos);
    }
    EXPECT_EQ(exchange(server.port(), "GET", "/api/agent.php?version=1.0.2").Status, 401);
    EXPECT_EQ(versionListed(*this, "1.0.2")["downloaded"], 0);

    const auto file = agent(acme1, "GET", "/api/agent.php?version=1.0.2");
    ASSERT_EQ(file.Status, 200);
    EXPECT_EQ(file.Body, release::signedFile);
    const auto back = json::Value{{"version", "1.0.2"}, {"reason", std::string(1024 * 1024, 'r')}};
    EXPECT_EQ(agent(acme1, "POST", "/api/report.php", reportOf("1.0.1", back)).Status, 200);
    EXPECT_EQ(versionListed(*this, "1.0.2")["rolledBack"], 1);
    auto db = server::openDatabase(database.url());
    ASSERT_TRUE(db) << db.error().text();
    auto read = (*db)->read([](server::Session& session) -> Result<void> {
        auto row = session.one("SELECT reason FROM agent_machine_versions WHERE rolled_back IS NOT NULL", {});
        if (!row) return fail(row.error());
        EXPECT_TRUE(*row);
        if (*row) {
            EXPECT_LE((*row)->text(0).size(), 2048u);
        }
        return {};
    });
    EXPECT_TRUE(read) << read.error().text();
}

TEST_P(Hostile, RefusalsOfVersionsNeverOfferedAndMalformedOnesChangeNothing) {
    for (const auto* as : {&acme1, &acme2, &beta1}) {
        ASSERT_EQ(agent(*as, "POST", "/api/report.php", reportOf("1.0.1")).Status, 200);
    }
    publishAgent(*this, "1.0.2");
    EXPECT_EQ(agent(acme1, "GET", "/api/jobs.php").Json["update"]["version"], "1.0.2") << "offered";
    const std::string huge(1024 * 1024, 'v');
    const struct {
        const char* name;
        const Agent* as;
        json::Value refused;
        int status;
    } forged[] = {
        {"never offered", &acme2, {{"version", "1.0.2"}, {"reason", "made up"}}, 200},
        {"never published", &acme1, {{"version", "9.9.9"}, {"reason", "made up"}}, 200},
        {"SQL for a version", &acme1, {{"version", "1.0.2' OR '1'='1"}, {"reason", "x"}}, 200},
        {"a megabyte of version", &acme1, {{"version", huge}, {"reason", "x"}}, 200},
        {"a version of the wrong type", &acme1, {{"version", 102}, {"reason", "x"}}, 400},
        {"a reason of the wrong type", &acme1, {{"version", "1.0.2"}, {"reason", json::Value::array()}}, 400},
        {"updateRefused of the wrong type", &acme1, "1.0.2", 400},
    };
    for (const auto& c : forged) {
        const auto reply = agent(*c.as, "POST", "/api/report.php", reportOf("1.0.1", nullptr, c.refused));
        EXPECT_EQ(reply.Status, c.status) << c.name << ": " << reply.Body.substr(0, 200);
    }
    EXPECT_EQ(versionListed(*this, "1.0.2")["refused"], 0);

    const auto refusal = json::Value{{"version", "1.0.2"}, {"reason", std::string(1024 * 1024, 'r')}};
    EXPECT_EQ(agent(acme1, "POST", "/api/report.php", reportOf("1.0.1", nullptr, refusal)).Status, 200);
    const auto listed = versionListed(*this, "1.0.2");
    EXPECT_EQ(listed["refused"], 1);
    EXPECT_EQ(listed["paused"], false);
    auto db = server::openDatabase(database.url());
    ASSERT_TRUE(db) << db.error().text();
    auto read = (*db)->read([](server::Session& session) -> Result<void> {
        auto row = session.one("SELECT refusal FROM agent_machine_versions WHERE refused IS NOT NULL", {});
        if (!row) return fail(row.error());
        EXPECT_TRUE(*row);
        if (*row) {
            EXPECT_LE((*row)->text(0).size(), 200u);
            EXPECT_TRUE((*row)->text(0).starts_with("rrrr"));
        }
        return {};
    });
    EXPECT_TRUE(read) << read.error().text();
}

} // namespace
} // namespace velkor::test
