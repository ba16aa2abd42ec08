// The fleet simulator against the real support server program, on both engines:
// PCs cloned from one image through a simulated day, and job statuses lost and
// repeated on the way.

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "base/json.h"
#include "platform/fs.h"
#include "server/jobs/jobs.h"
#include "support/support_server.h"
#include "support/test_database.h"
#include "tools/fleet_sim/fleet_sim.h"

namespace velkor {
namespace {

class FleetSim : public testing::TestWithParam<server::Engine> {
protected:
    test::TestDatabase database{GetParam()};
    test::SupportServer server{{}, database.url()};

    sim::FleetOptions options(int machines) {
        return {.ServerURL = server.url(), .EnrollKey = server.tenantWithKey("acme"), .Machines = machines,
                .Threads = 8, .RowsMin = 5, .RowsMax = 10, .HardwareIDs = 20, .CatalogueShare = 0,
                .DownloadShare = 0};
    }

    json::Value listed() {
        auto machines = json::parse(server.value({"machines", "--json"}));
        return machines ? *machines : json::Value();
    }
};

TEST_P(FleetSim, FiftyClonesOfOneImageKeepTheirOwnTokensThroughADay) {
    auto fleet = options(50);
    fleet.Clones = 50;
    sim::Fleet clones(fleet);
    std::int64_t enrolments = 0;
    for (int hour = 0; hour < 24; ++hour) {
        const auto figures = clones.runCycle();
        ASSERT_EQ(figures.errors(), 0) << "hour " << hour << "\n" << sim::describe(figures);
        EXPECT_EQ(figures.Reenrolments, 0) << "hour " << hour << ": no token was knocked out";
        if (figures.Endpoints.contains("enroll")) enrolments += static_cast<std::int64_t>(figures.Endpoints.at("enroll").Millis.size());
    }
    EXPECT_EQ(enrolments, 50) << "each PC enrolled once";
    const auto machines = listed();
    ASSERT_EQ(machines.size(), 50u);
    std::set<std::string> hosts;
    for (const auto& m : machines) {
        EXPECT_EQ(m["machineId"], "sim-clone");
        EXPECT_EQ(m["clone"], true) << m.dump();
        hosts.insert(m["hostname"]);
    }
    EXPECT_EQ(hosts.size(), 50u);
}

TEST_P(FleetSim, LostAndRepeatedStatusesNeitherLoseNorRepeatAJob) {
    auto fleet = options(40);
    fleet.DropStatus = 0.1;
    fleet.RepeatStatus = 0.2;
    fleet.FailShare = 0.3;
    sim::Fleet pcs(fleet);
    ASSERT_EQ(pcs.runCycle().errors(), 0);
    std::vector<std::string> queued;
    for (const auto& id : pcs.machineIDs()) {
        queued.push_back(server.value({"job", "add", "--machine", id, "--scan"}));
        queued.push_back(server.value({"job", "add", "--machine", id, "--install-all"}));
    }
    for (int hour = 0; hour < 2; ++hour) {
        const auto figures = pcs.runCycle();
        EXPECT_EQ(figures.errors(), 0) << sim::describe(figures);
        EXPECT_EQ(figures.JobsTaken, hour == 0 ? 80 : 0) << "each job handed over in the first run only";
        EXPECT_EQ(figures.JobsRepeated, 0);
    }
    const auto handed = pcs.jobsHanded();
    EXPECT_EQ(handed.size(), queued.size());
    std::map<std::string, int> statuses;
    for (const auto& id : pcs.machineIDs()) {
        auto jobs = json::parse(server.value({"jobs", "--machine", id, "--json"}));
        ASSERT_TRUE(jobs);
        for (const auto& job : *jobs) {
            ++statuses[job["status"]];
            EXPECT_EQ(handed.at(job["id"].get<std::int64_t>()), 1);
        }
    }
    // A dropped final status leaves the job delivered or running; none is queued again.
    EXPECT_EQ(statuses["queued"], 0) << json::Value(statuses).dump();
    EXPECT_GT(statuses["done"], 0);
    EXPECT_GT(statuses["failed"], 0);
    EXPECT_EQ(statuses["done"] + statuses["failed"] + statuses["running"] + statuses["delivered"], 80)
        << json::Value(statuses).dump();
    const int unfinished = statuses["running"] + statuses["delivered"];
    EXPECT_GT(unfinished, 0) << "a tenth of the statuses were dropped";

    // Seven hours on, the server's own round (as serve runs it every minute) has
    // marked exactly those lost: every job ends in a true state.
    auto db = server::openDatabase(database.url());
    ASSERT_TRUE(db) << db.error().text();
    const std::int64_t later = std::time(nullptr) + 7 * 3600;
    ASSERT_TRUE((*db)->write([&](server::Session& session) { return server::markLostJobs(session, later); }));
    std::map<std::string, int> ended;
    for (const auto& id : pcs.machineIDs()) {
        auto jobs = json::parse(server.value({"jobs", "--machine", id, "--json"}));
        ASSERT_TRUE(jobs);
        for (const auto& job : *jobs) ++ended[job["status"]];
    }
    EXPECT_EQ(ended["lost"], unfinished) << json::Value(ended).dump();
    EXPECT_EQ(ended["done"], statuses["done"]);
    EXPECT_EQ(ended["failed"], statuses["failed"]);
}

INSTANTIATE_TEST_SUITE_P(Engines, FleetSim, testing::Values(server::Engine::sqlite, server::Engine::postgres),
                         [](const auto& info) { return test::engineName(info.param); });

} // namespace
} // namespace velkor
