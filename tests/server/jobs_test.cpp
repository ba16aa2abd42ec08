// The job queue through the protocol: every status, requeueing, lost jobs,
// repeated posts and jobs of other machines.

#include "server/jobs/jobs.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

class Jobs : public ServerTest {
protected:
    void SetUp() override {
        const auto key = tenantWithKey("acme");
        token = enrolled(key, "m-1");
        other = enrolled(key, "m-2");
        ASSERT_TRUE(send("POST", "/api/report.php", json::marshal(reportWith({"row-a", "row-b"})), "m-1", token).OK);
    }

    std::int64_t queue(std::vector<std::string> how, const std::string& machine = "m-1") {
        std::vector<std::string> args = {"job", "add", "--machine", machine};
        args.insert(args.end(), how.begin(), how.end());
        const auto ran = run(args);
        EXPECT_EQ(ran.Code, 0) << ran.Err;
        return std::atoll(ran.Out.c_str());
    }

    json::Value fetch(const std::string& as = "m-1") {
        return send("GET", "/api/jobs.php", "", as, as == "m-1" ? token : other).Body["jobs"];
    }

    AgentAnswer post(std::int64_t id, const std::string& status, const std::string& log = "",
                     const std::string& as = "m-1") {
        return send("POST", "/api/jobs.php", json::marshal(JobResultRequest{id, log, status}), as,
                    as == "m-1" ? token : other);
    }

    std::string statusOf(std::int64_t id) {
        const auto listed = json::parse(run({"jobs", "--machine", "m-1", "--json"}).Out);
        for (const auto& job : *listed) {
            if (job["id"] == id) return job["status"];
        }
        return "absent";
    }

    std::string token, other;
};
VELKOR_ON_BOTH_ENGINES(Jobs);

TEST_P(Jobs, DeliveredOnceInOrderWithTheirTypesAndRefs) {
    const auto scan = queue({"--scan"});
    const auto all = queue({"--install-all"});
    const auto some = queue({"--ref", "row-b", "--ref", "row-a"});
    const auto jobs = fetch();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0], (json::Value{{"id", scan}, {"type", "scan"}, {"refs", nullptr}}));
    EXPECT_EQ(jobs[1], (json::Value{{"id", all}, {"type", "install_all"}, {"refs", nullptr}}));
    EXPECT_EQ(jobs[2], (json::Value{{"id", some}, {"type", "install"}, {"refs", {"row-b", "row-a"}}}));
    EXPECT_EQ(fetch(), json::Value()) << "never delivered twice";
    EXPECT_EQ(statusOf(scan), "delivered");
}

TEST_P(Jobs, UnknownRefsAndMachinesAreRefusedAtQueueTime) {
    const auto ran = run({"job", "add", "--machine", "m-1", "--ref", "row-a", "--ref", "nope"});
    EXPECT_EQ(ran.Code, 1);
    EXPECT_NE(ran.Err.find("nope"), std::string::npos) << ran.Err;
    EXPECT_EQ(run({"job", "add", "--machine", "m-9", "--scan"}).Code, 1);
    EXPECT_EQ(run({"job", "add", "--machine", "m-1"}).Code, 1) << "says what to do";
    EXPECT_EQ(run({"job", "add", "--machine", "m-1", "--scan", "--install-all"}).Code, 1);
    EXPECT_EQ(fetch(), json::Value());
}

TEST_P(Jobs, StatusesTable) {
    struct Case {
        std::vector<std::string> posts;
        std::string status;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{"running"}, "running", ""},
        {{"running", "done"}, "done", "log of done"},
        {{"running", "failed"}, "failed", "log of failed"},
        {{"done", "running"}, "done", "log of done"},          // a late "running" does not reopen it
        {{"running", "done", "done"}, "done", "log of done"},  // repeated
        {{"done", "failed"}, "done", "log of done"},           // final stays final
        {{"running", "pending"}, "queued", "log of pending"},  // back in the queue
    };
    for (const auto& c : cases) {
        const auto id = queue({"--scan"});
        ASSERT_EQ(fetch().size(), 1u);
        for (const auto& status : c.posts) {
            const auto answer = post(id, status, "log of " + status);
            EXPECT_TRUE(answer.OK) << status << ": " << answer.Error;
        }
        SCOPED_TRACE(testing::PrintToString(c.posts));
        EXPECT_EQ(statusOf(id), c.status);
        const auto shown = json::parse(run({"machine", "show", "m-1", "--json"}).Out);
        for (const auto& job : (*shown)["jobs"]) {
            if (job["id"] == id) {
                EXPECT_EQ(job["log"], c.log);
            }
        }
        if (c.status == "queued") {
            const auto again = fetch();
            ASSERT_EQ(again.size(), 1u) << "a pending job comes back";
            EXPECT_EQ(again[0]["id"], id);
            EXPECT_TRUE(post(id, "done").OK);
        }
    }
}

TEST_P(Jobs, UnknownStatusAndAnotherMachinesJobAreRefused) {
    const auto id = queue({"--scan"});
    ASSERT_EQ(fetch().size(), 1u);
    const auto odd = post(id, "finished");
    EXPECT_EQ(odd.Status, 400);
    EXPECT_FALSE(odd.OK);
    const auto foreign = post(id, "done", "", "m-2");
    EXPECT_EQ(foreign.Status, 404);
    EXPECT_FALSE(foreign.OK);
    EXPECT_EQ(statusOf(id), "delivered") << "nothing changed";
}

TEST_P(Jobs, QuietJobsBecomeLostAfterSixHoursAndALateResultStillCounts) {
    const auto delivered = queue({"--scan"});
    const auto running = queue({"--install-all"});
    const auto waiting = queue({"--scan"}, "m-2"); // never fetched: a machine may be off for a week
    ASSERT_EQ(fetch().size(), 2u);
    ASSERT_TRUE(post(running, "running").OK);
    now += jobLostAfter - 1;
    ASSERT_TRUE(db->write([&](Session& s) { return markLostJobs(s, now); }));
    EXPECT_EQ(statusOf(delivered), "delivered");
    now += 1;
    ASSERT_TRUE(db->write([&](Session& s) { return markLostJobs(s, now); }));
    EXPECT_EQ(statusOf(delivered), "lost");
    EXPECT_EQ(statusOf(running), "lost");
    const auto queued = json::parse(run({"jobs", "--machine", "m-2", "--json"}).Out);
    EXPECT_EQ((*queued)[0]["id"], waiting);
    EXPECT_EQ((*queued)[0]["status"], "queued");

    EXPECT_TRUE(post(running, "running").OK);
    EXPECT_EQ(statusOf(running), "lost") << "only a result brings it back";
    EXPECT_TRUE(post(running, "done", "finished late").OK);
    EXPECT_EQ(statusOf(running), "done");
}

} // namespace
} // namespace velkor::test
