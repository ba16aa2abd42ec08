// Enrolment keys, machine tokens, clones and reinstalls, through the protocol.

#include <functional>
#include <regex>

#include "server/fleet/machines.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

class Enrolment : public ServerTest {};
VELKOR_ON_BOTH_ENGINES(Enrolment);

struct KeyCase {
    std::string name;
    std::vector<std::string> keyOptions;
    // Runs before the enrolment under test; returns the key to present.
    std::function<std::string(Enrolment&, const std::string& key)> before;
    bool accepted;
    std::string errorPart; // of the Hebrew text the user is shown
};

TEST_P(Enrolment, KeysTable) {
    const std::vector<KeyCase> cases = {
        {"good key", {}, [](auto&, const auto& key) { return key; }, true, ""},
        {"key with spaces around", {}, [](auto&, const auto& key) { return "  " + key + "\n"; }, true, ""},
        {"unknown key", {}, [](auto&, const auto&) { return std::string(40, 'a'); }, false, "אינו מוכר"},
        {"empty key", {}, [](auto&, const auto&) { return std::string(); }, false, "לא הוזן מפתח רישום"},
        {"expired key",
         {"--expires-days", "1"},
         [](auto& t, const auto& key) {
             t.now += 24 * 60 * 60; // the last second of its day is already past
             return key;
         },
         false,
         "תוקף מפתח הרישום פג"},
        {"key within its days", {"--expires-days", "2"}, [](auto& t, const auto& key) {
             t.now += 24 * 60 * 60;
             return key;
         }, true, ""},
        {"used up",
         {"--max-uses", "2"},
         [](auto& t, const auto& key) {
             t.enrolled(key, "first");
             t.enrolled(key, "second");
             return key;
         },
         false,
         "מספר המחשבים המרבי"},
        {"revoked",
         {},
         [](auto& t, const auto& key) {
             EXPECT_EQ(t.run({"key", "revoke", key}).Code, 0);
             return key;
         },
         false,
         "בוטל"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = tenantWithKey("tenant " + c.name, c.keyOptions);
        const auto presented = c.before(*this, key);
        const auto answer = send("POST", "/api/enroll.php", json::marshal(EnrollRequest{presented, "PC", "m-" + c.name}),
                                 "m-" + c.name);
        EXPECT_EQ(answer.OK, c.accepted) << answer.Error;
        if (c.accepted) {
            EXPECT_EQ(answer.Status, 200);
            EXPECT_TRUE(std::regex_match(answer.Body.value("token", ""), std::regex("[0-9a-f]{64}")));
        } else {
            EXPECT_EQ(answer.Status, 403) << "a refused key is no token problem: never 401";
            EXPECT_NE(answer.Error.find(c.errorPart), std::string::npos) << answer.Error;
            EXPECT_NE(answer.Error.find("בהגדרות"), std::string::npos) << "says what to do: " << answer.Error;
        }
    }
}

TEST_P(Enrolment, RevokingAKeyLeavesEnrolledMachinesServed) {
    const auto key = tenantWithKey("acme");
    const auto token = enrolled(key, "m-1");
    ASSERT_EQ(run({"key", "revoke", key}).Code, 0);
    EXPECT_TRUE(send("GET", "/api/jobs.php", "", "m-1", token).OK);
    EXPECT_EQ(send("POST", "/api/enroll.php", json::marshal(EnrollRequest{key, "PC", "m-2"}), "m-2").Status, 403);
    EXPECT_EQ(run({"key", "revoke", std::string(40, 'f')}).Code, 1) << "an unknown key is reported";
}

TEST_P(Enrolment, BadMachineIDsAreRefused) {
    const auto key = tenantWithKey("acme");
    for (const auto& id : std::vector<std::string>{"", "   ", std::string(129, 'x'), "a\nb"}) {
        const auto answer = send("POST", "/api/enroll.php", json::marshal(EnrollRequest{key, "PC", id}), id);
        EXPECT_EQ(answer.Status, 400) << id;
        EXPECT_FALSE(answer.OK);
    }
}

TEST_P(Enrolment, BootstrapIsOffUntilATenantTurnsItOn) {
    auto answer = send("GET", "/api/bootstrap.php");
    EXPECT_FALSE(answer.OK);
    EXPECT_EQ(answer.Status, 403);
    EXPECT_NE(answer.Error.find("אינו מחלק מפתחות"), std::string::npos);

    ASSERT_EQ(run({"tenant", "add", "acme"}).Code, 0);
    ASSERT_EQ(run({"tenant", "add", "other"}).Code, 0);
    ASSERT_EQ(run({"tenant", "bootstrap", "acme", "on"}).Code, 0);
    EXPECT_EQ(run({"tenant", "bootstrap", "other", "on"}).Code, 1) << "one tenant at a time";
    answer = send("GET", "/api/bootstrap.php");
    ASSERT_TRUE(answer.OK) << answer.Error;
    const std::string key = answer.Body.value("enrollKey", "");
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{40}")));
    EXPECT_EQ(send("GET", "/api/bootstrap.php").Body.value("enrollKey", ""), key) << "the same key each time";

    const auto token = enrolled(key, "m-1");
    const auto listed = json::parse(run({"machines", "--json"}).Out);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ((*listed)[0]["tenant"], "acme");
    EXPECT_EQ((*listed)[0]["quarantined"], true) << "a bootstrap key is a quarantine key";

    ASSERT_EQ(run({"tenant", "bootstrap", "acme", "off"}).Code, 0);
    EXPECT_FALSE(send("GET", "/api/bootstrap.php").OK);
    EXPECT_EQ(send("POST", "/api/enroll.php", json::marshal(EnrollRequest{key, "PC", "m-2"}), "m-2").Status, 403);
    EXPECT_TRUE(send("GET", "/api/jobs.php", "", "m-1", token).OK) << "enrolled machines keep their tokens";
}

TEST_P(Enrolment, QuarantinedMachineSeesNoJobsAndNoPackagesUntilApproved) {
    const auto key = tenantWithKey("acme", {"--quarantine"});
    const auto token = enrolled(key, "m-1");
    ASSERT_EQ(run({"job", "add", "--machine", "m-1", "--scan"}).Code, 0);
    const auto package = dir.file("p.exe");
    ASSERT_TRUE(platform::writeFile(package, "MZ"));
    ASSERT_EQ(run({"package", "add", package, "--name", "N", "--class", "NET", "--version", "2", "--type", "exe",
                   "--hwid", "PCI\\VEN_1", "--everyone"})
                  .Code,
              0);

    EXPECT_EQ(send("GET", "/api/jobs.php", "", "m-1", token).Body["jobs"], json::Value()) << "no jobs";
    EXPECT_EQ(send("POST", "/api/catalog.php", R"({"hwids":null})", "m-1", token).Body["packages"], json::Value());
    EXPECT_EQ(send("GET", "/api/package.php?id=1", "", "m-1", token).Status, 404);

    ASSERT_EQ(run({"machine", "approve", "m-1"}).Code, 0);
    EXPECT_EQ(send("GET", "/api/jobs.php", "", "m-1", token).Body["jobs"].size(), 1u);
    EXPECT_EQ(send("POST", "/api/catalog.php", R"({"hwids":null})", "m-1", token).Body["packages"].size(), 1u);
}

// Every operation that needs a token, with a body it would accept.
const std::vector<std::pair<std::string, std::string>> authenticated = {
    {"POST /api/catalog.php", R"({"hwids":null})"},
    {"GET /api/jobs.php", ""},
    {"POST /api/jobs.php", R"({"id":1,"log":"","status":"running"})"},
    {"POST /api/report.php", R"({"appVersion":"1.0.1"})"},
    {"GET /api/package.php?id=1", ""},
};

TEST_P(Enrolment, TokensTable) {
    const auto key = tenantWithKey("acme");
    const auto mine = enrolled(key, "m-1");
    const auto theirs = enrolled(key, "m-2");
    const auto revoked = enrolled(key, "m-3");
    ASSERT_EQ(run({"machine", "revoke", "m-3"}).Code, 0);
    struct Case {
        std::string name, machineID, token;
    };
    const std::vector<Case> cases = {
        {"missing", "m-1", ""},
        {"wrong", "m-1", std::string(64, '0')},
        {"another machine's", "m-1", theirs},
        {"revoked", "m-3", revoked},
        {"right token, no machine ID", "", mine},
    };
    for (const auto& [operation, body] : authenticated) {
        const auto space = operation.find(' ');
        const auto method = operation.substr(0, space);
        const auto target = operation.substr(space + 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(operation + ", " + c.name);
            const auto answer = send(method, target, body, c.machineID, c.token);
            EXPECT_EQ(answer.Status, 401);
            EXPECT_FALSE(answer.OK);
        }
        SCOPED_TRACE(operation + ", good token");
        EXPECT_NE(send(method, target, body, "m-1", mine).Status, 401);
    }
}

TEST_P(Enrolment, TwoLiveClonesKeepTheirTokensAndAreBothFlagged) {
    const auto key = tenantWithKey("acme");
    const auto first = enrolled(key, "cloned-id", "PC-1");
    const auto second = enrolled(key, "cloned-id", "PC-2");
    for (int cycle = 0; cycle < 2; ++cycle) {
        now += 60 * 60;
        EXPECT_TRUE(send("GET", "/api/jobs.php", "", "cloned-id", first).OK) << "cycle " << cycle;
        EXPECT_TRUE(send("GET", "/api/jobs.php", "", "cloned-id", second).OK) << "cycle " << cycle;
    }
    const auto listed = json::parse(run({"machines", "--json"}).Out);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u) << listed->dump();
    for (const auto& m : *listed) EXPECT_EQ(m["clone"], true) << m.dump();
    EXPECT_EQ(run({"job", "add", "--machine", "cloned-id", "--scan"}).Code, 1) << "a shared ID names no one machine";
    const auto byNumber = run({"job", "add", "--machine", "#" + std::to_string((*listed)[0]["number"].get<int>()), "--scan"});
    EXPECT_EQ(byNumber.Code, 0) << byNumber.Err;
}

TEST_P(Enrolment, ClonesWithOneHostNameAreFlaggedWithinTwoCycles) {
    const auto key = tenantWithKey("acme");
    const auto first = enrolled(key, "cloned-id", "PC");
    const auto second = enrolled(key, "cloned-id", "PC");
    const auto clones = [&] {
        const auto listed = json::parse(run({"machines", "--json"}).Out);
        int flagged = 0;
        for (const auto& m : *listed) flagged += m["clone"] == true;
        return flagged;
    };
    now += 30 * 60; // a second process of one PC could still be finishing its run
    ASSERT_TRUE(send("GET", "/api/jobs.php", "", "cloned-id", first).OK);
    EXPECT_EQ(clones(), 0);
    now += 60 * 60; // the next hourly run: no process lives that long
    ASSERT_TRUE(send("GET", "/api/jobs.php", "", "cloned-id", first).OK);
    ASSERT_TRUE(send("GET", "/api/jobs.php", "", "cloned-id", second).OK);
    EXPECT_EQ(clones(), 2);
}

TEST_P(Enrolment, AReinstalledPCIsListedOnceAndKeepsItsQueuedJobs) {
    const auto key = tenantWithKey("acme");
    const auto old = enrolled(key, "m-1", "PC");
    ASSERT_TRUE(send("POST", "/api/report.php", json::marshal(reportWith({"a"})), "m-1", old).OK);
    const auto job = run({"job", "add", "--machine", "m-1", "--scan"});
    ASSERT_EQ(job.Code, 0);
    now += 24 * 60 * 60;
    const auto fresh = enrolled(key, "m-1", "PC"); // the same Windows, set up again
    const auto listed = json::parse(run({"machines", "--json"}).Out);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["clone"], false);
    const auto jobs = send("GET", "/api/jobs.php", "", "m-1", fresh).Body["jobs"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(std::to_string(jobs[0]["id"].get<std::int64_t>()) + "\n", job.Out);
}

TEST_P(Enrolment, ANewEnrolmentTakesOverOnlyAnInstallationThatWentQuiet) {
    const auto key = tenantWithKey("acme");
    const auto quarantineKey = tenantWithKey("acme", {"--quarantine"});
    const struct {
        std::string name;
        bool quarantined; // the newcomer
        std::int64_t quietFor;
        bool atOnce;  // takes over when it enrols
        bool inRound; // else in the server's round, once the earlier one stayed quiet
    } cases[] = {
        {"live, the tenant's key", false, 10 * 60, false, true},
        {"live, a quarantine key", true, 10 * 60, false, false},
        {"quiet, the tenant's key", false, 4 * 60 * 60, true, true},
        {"quiet, a quarantine key", true, 4 * 60 * 60, false, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = "m-" + std::to_string(++i);
        const auto listed = [&] {
            std::vector<std::int64_t> numbers;
            const auto all = json::parse(run({"machines", "--json"}).Out).value_or(json::Value::array());
            for (const auto& m : all) {
                if (m["machineId"] == id) numbers.push_back(m["number"].get<std::int64_t>());
            }
            return numbers;
        };
        const auto earlier = enrolled(key, id, "PC");
        ASSERT_EQ(run({"job", "add", "--machine", id, "--scan"}).Code, 0);
        now += c.quietFor;
        const auto newcomer = enrolled(c.quarantined ? quarantineKey : key, id, "PC");
        EXPECT_EQ(listed().size(), c.atOnce ? 1u : 2u);

        now += 4 * 60 * 60;
        const auto round = [&] {
            auto handed = db->write([&](Session& session) -> Result<void> {
                auto count = handOverSilent(session, now);
                if (!count) return fail(count.error());
                return {};
            });
            ASSERT_TRUE(handed) << handed.error().text();
        };
        round();
        EXPECT_EQ(listed().size(), c.inRound ? 1u : 2u);
        if (c.quarantined) { // approved, it may take the place of the one that went quiet
            ASSERT_EQ(run({"machine", "approve", "#" + std::to_string(listed().back())}).Code, 0);
            round();
            EXPECT_EQ(listed().size(), 1u);
        }
        EXPECT_EQ(send("GET", "/api/jobs.php", "", id, newcomer).Body["jobs"].size(), 1u) << "the queued job went along";
        EXPECT_EQ(send("GET", "/api/jobs.php", "", id, earlier).Body["jobs"], json::Value());
    }
}

TEST_P(Enrolment, ARevokedMachineIDStaysOutUntilReadmitted) {
    const auto key = tenantWithKey("acme");
    const auto revoked = enrolled(key, "m-1");
    ASSERT_EQ(run({"machine", "revoke", "m-1"}).Code, 0);
    const auto enrol = [&] { return send("POST", "/api/enroll.php", json::marshal(EnrollRequest{key, "PC", "m-1"}), "m-1"); };
    const auto refused = enrol();
    EXPECT_EQ(refused.Status, 403);
    EXPECT_NE(refused.Error.find("נחסם"), std::string::npos) << refused.Error;
    EXPECT_EQ(json::parse(run({"machines", "--json"}).Out)->size(), 1u);

    const auto approved = run({"machine", "approve", "m-1"}); // the revoked one, by its ID
    ASSERT_EQ(approved.Code, 0) << approved.Err;
    const auto again = enrol();
    EXPECT_TRUE(again.OK) << again.Error;
    EXPECT_EQ(send("GET", "/api/jobs.php", "", "m-1", revoked).Status, 401) << "the installation stays revoked";
    EXPECT_TRUE(send("GET", "/api/jobs.php", "", "m-1", again.Body.value("token", "")).OK);
}

} // namespace
} // namespace velkor::test
