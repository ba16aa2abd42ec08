// Retention: the round prunes jobs and audit entries older than their days, and
// the audit chain still verifies from the entry after the last one pruned.

#include "server/audit/audit_log.h"
#include "server/cli/retention.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

constexpr std::int64_t day = 24 * 60 * 60;

class Pruning : public ServerTest {
public:
    void prune(std::int64_t jobsDays, std::int64_t auditDays) {
        pruneOld(*db, now, {.HistoryDays = 400, .JobsDays = jobsDays, .AuditDays = auditDays}, auditChainKey(secret));
    }

    std::int64_t countOf(const std::string& sql) {
        std::int64_t count = 0;
        inRead([&](Session& session) -> Result<void> {
            auto row = session.one(sql, {});
            if (!row) return fail(row.error());
            count = (*row)->integer(0);
            return {};
        });
        return count;
    }

    void change(const std::string& sql) {
        auto done = db->write([&](Session& session) { return session.exec(sql, {}); });
        ASSERT_TRUE(done) << done.error().text();
    }

    // Entries 1 and 2 ten days before entries 3 and 4, and a prune of what is
    // older than five days: the chain is left from entry 3, anchored at 2.
    void prunedLog(const std::string& prefix) {
        for (const auto* name : {"-a", "-b"}) ASSERT_EQ(run({"tenant", "add", prefix + name}).Code, 0);
        now += 10 * day;
        for (const auto* name : {"-c", "-d"}) ASSERT_EQ(run({"tenant", "add", prefix + name}).Code, 0);
        now += day;
        prune(400, 5);
        ASSERT_EQ(countOf("SELECT MIN(seq) FROM audit_log"), 3);
    }
};
VELKOR_ON_BOTH_ENGINES(Pruning);

TEST_P(Pruning, AuditVerifiesFromTheEntryAfterThePrunedOnesAndGoesOn) {
    prunedLog("t");
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log"), 2);
    const auto verified = run({"audit", "verify"});
    EXPECT_EQ(verified.Code, 0) << verified.Out << verified.Err;
    EXPECT_TRUE(verified.Out.starts_with("audit log: 2 entries, the chain is whole\nnewest entry: 4 ")) << verified.Out;
    EXPECT_NE(verified.Out.find("verified from entry 3 (entries up to 2 pruned, the last time at 2027-01-26T08:00:00Z)"),
              std::string::npos)
        << verified.Out;
    const auto listed = run({"audit", "list"}).Out;
    EXPECT_TRUE(listed.starts_with("4\t")) << listed;
    EXPECT_EQ(listed.find("\"t-a\""), std::string::npos) << listed;

    ASSERT_EQ(run({"tenant", "add", "t-e"}).Code, 0);
    prune(400, 5);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log"), 3) << "nothing newer than five days goes";
    const auto later = run({"audit", "verify"});
    EXPECT_EQ(later.Code, 0) << later.Out;
    EXPECT_TRUE(later.Out.starts_with("audit log: 3 entries, the chain is whole\nnewest entry: 5 ")) << later.Out;

    now += 30 * day;
    prune(400, 5);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log"), 1) << "the newest entry stays, however old";
    ASSERT_EQ(run({"tenant", "add", "t-f"}).Code, 0);
    const auto continued = run({"audit", "verify"});
    EXPECT_EQ(continued.Code, 0) << continued.Out;
    EXPECT_NE(continued.Out.find("verified from entry 5 "), std::string::npos) << continued.Out;
}

TEST_P(Pruning, TamperingAfterAPruneIsStillFound) {
    const struct {
        std::string name;
        std::vector<std::string> tamper;
        std::string broken;
    } cases[] = {
        {"kept entry edited", {"UPDATE audit_log SET detail = '{}' WHERE seq = 3"},
         "entry 3 is broken: its hash does not match its fields"},
        {"first kept entry removed", {"DELETE FROM audit_log WHERE seq = 3"},
         "entry 4 is broken: the pruned entries end at entry 2"},
        {"anchor moved past a kept entry",
         {"UPDATE audit_anchor SET seq = 3, hash = (SELECT hash FROM audit_log WHERE seq = 3)",
          "DELETE FROM audit_log WHERE seq = 3"},
         "entry 3 is broken: the record of the pruned entries does not match its key"},
        {"anchor's time edited", {"UPDATE audit_anchor SET pruned_at = pruned_at + 1"},
         "entry 2 is broken: the record of the pruned entries"},
        {"anchor removed", {"DELETE FROM audit_anchor"}, "entry 3 is broken: the log starts here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change("DELETE FROM audit_log");
        change("DELETE FROM audit_anchor");
        prunedLog(c.name);
        for (const auto& sql : c.tamper) change(sql);
        const auto verified = run({"audit", "verify"});
        EXPECT_EQ(verified.Code, 1) << verified.Out;
        EXPECT_TRUE(verified.Out.starts_with("audit log: " + c.broken)) << verified.Out;
    }
}

TEST_P(Pruning, ABrokenStretchIsNotPruned) {
    for (const auto* name : {"a", "b", "c"}) ASSERT_EQ(run({"tenant", "add", name}).Code, 0);
    change("UPDATE audit_log SET actor = 'someone else' WHERE seq = 2");
    now += 10 * day;
    Result<std::int64_t> pruned = 0;
    ASSERT_TRUE(db->write([&](Session& session) -> Result<void> {
        pruned = pruneAudit(session, now - 5 * day, now, auditChainKey(secret));
        return {};
    }));
    ASSERT_FALSE(pruned);
    EXPECT_NE(pruned.error().text().find("audit entry 2 is broken"), std::string::npos) << pruned.error().text();
    prune(400, 5);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log"), 3) << "the evidence stays";
    EXPECT_TRUE(run({"audit", "verify"}).Out.starts_with("audit log: entry 2 is broken"));
}

TEST_P(Pruning, JobsGoByTheirLastChange) {
    const auto token = enrolled(tenantWithKey("acme"), "m-1");
    ASSERT_TRUE(send("POST", "/api/report.php", json::marshal(reportWith({"row-a"})), "m-1", token).OK);
    const auto queue = [&] { return std::stoll(run({"job", "add", "--machine", "m-1", "--scan"}).Out); };
    const auto stale = queue();
    const auto delivered = queue();
    now += 10 * day;
    ASSERT_EQ(send("GET", "/api/jobs.php", "", "m-1", token).Body["jobs"].size(), 2U); // a change to both
    change("UPDATE jobs SET updated = " + std::to_string(now - 10 * day) + " WHERE id = " + std::to_string(stale));
    const auto recent = queue();
    now += day;
    prune(5, 1096);
    const auto kept = [&](std::int64_t id) {
        return countOf("SELECT COUNT(*) FROM jobs WHERE id = " + std::to_string(id)) == 1;
    };
    EXPECT_FALSE(kept(stale));
    EXPECT_TRUE(kept(delivered)) << "queued long ago, changed since";
    EXPECT_TRUE(kept(recent));
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log"), 5) << "audit entries younger than their days stay";
}

TEST_P(Pruning, DaysAreCheckedBeforeServing) {
    const struct {
        std::vector<std::string> args;
        std::string errPart;
    } cases[] = {
        {{"serve", "--jobs-days", "0"}, "--jobs-days takes a positive whole number"},
        {{"serve", "--audit-days", "x"}, "--audit-days takes a positive whole number"},
        {{"serve", "--audit-days", "36601"}, "--audit-days is at most 36600"},
        {{"serve", "--history-days", "-1"}, "--history-days takes a positive whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto ran = run(c.args);
        EXPECT_EQ(ran.Code, 1);
        EXPECT_NE(ran.Err.find(c.errPart), std::string::npos) << ran.Err;
    }
}

TEST(RetentionOptions, DefaultsAndGivenDays) {
    const OptionSet options{.WithValue = {"--history-days", "--jobs-days", "--audit-days"}};
    const auto defaults = retentionOf(*parseArguments({}, options));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->HistoryDays, 400);
    EXPECT_EQ(defaults->JobsDays, 400);
    EXPECT_EQ(defaults->AuditDays, 1096);
    const auto given = retentionOf(*parseArguments({"--jobs-days", "30", "--audit-days=36600"}, options));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->HistoryDays, 400);
    EXPECT_EQ(given->JobsDays, 30);
    EXPECT_EQ(given->AuditDays, 36600);
}

} // namespace
} // namespace velkor::test
