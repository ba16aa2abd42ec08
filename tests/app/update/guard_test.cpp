// The trial of a new version and its guard: the rule that decides the return, the
// guard's run against real files, the counting of runs, and the refusal of a
// version this PC returned from.

#include "app/update/guard.h"

#include <gtest/gtest.h>

#include "app/update/agent_update.h"
#include "app/update/swap_fixture.h"
#include "common/product.h"
#include "platform/fs.h"
#include "support/fake_server.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

constexpr std::int64_t swapAt = 1'800'000'000;
constexpr std::int64_t hour = 3600;

TEST(TrialRule, WhenTheVersionGivesWay) {
    const struct {
        std::int64_t started, good, after;
        bool returns;
    } cases[] = {
        {0, 0, 0, false},        {1, 0, hour, false},     {2, 0, hour, true},       {2, 1, hour, false},
        {3, 1, hour, true},      {0, 0, 2 * hour, true},  {1, 0, 2 * hour - 1, false}, {1, 1, 5 * hour, false},
        {5, 3, hour, false},     {9, 3, 9 * hour, false},
    };
    for (const auto& c : cases) {
        const Trial trial{.Version = "1.0.2", .PreviousVersion = "1.0.1", .Since = swapAt, .Started = c.started, .Good = c.good};
        const auto reason = returnReason(trial, swapAt + c.after);
        EXPECT_EQ(reason.has_value(), c.returns) << c.started << " begun, " << c.good << " good, after " << c.after << " s";
    }
    EXPECT_EQ(returnReason({.Version = "1.0.2", .Since = swapAt, .Started = 2}, swapAt), "שתי הרצות של גרסה 1.0.2 לא הגיעו לשרת");
    EXPECT_EQ(returnReason({.Version = "1.0.2", .Since = swapAt}, swapAt + 2 * hour),
              "גרסה 1.0.2 לא הופעלה בהצלחה בתוך שעתיים");
}

class Guard : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::FakeTools tools;
    test::SwapFolder folder{{"X=B", "X.previous=A"}};
    const Trial trial{.Version = "1.0.2", .PreviousVersion = "1.0.1", .Since = swapAt};

    void SetUp() override {
        tools.install("schtasks");
        tools.install("reg");
    }
    static std::vector<std::string> deleteGuard() { return {"schtasks", "/Delete", "/F", "/TN", "VelkorDrivers Guard"}; }
};

TEST_F(Guard, ReturnsWhenTheRuleSaysSoAndRecordsWhy) {
    auto failing = trial;
    failing.Started = 2;
    ASSERT_TRUE(saveTrial(failing));
    runGuard(Context::background(), folder.files, swapAt + hour);
    EXPECT_EQ(folder.read(folder.files.installed), folder.versionA);
    EXPECT_FALSE(loadTrial());
    const auto record = loadReturn();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Version, "1.0.2");
    EXPECT_EQ(record->Reason, "שתי הרצות של גרסה 1.0.2 לא הגיעו לשרת");
    EXPECT_FALSE(record->Reported);
    EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{
                                 {"reg", "add", std::string(uninstallKey), "/v", "DisplayVersion", "/t", "REG_SZ", "/d", "1.0.1", "/f"},
                                 deleteGuard()}));
}

TEST_F(Guard, WaitsWhileTheTrialGoesWellAndLeavesWithoutOne) {
    auto going = trial;
    going.Started = 1;
    going.Good = 1;
    ASSERT_TRUE(saveTrial(going));
    runGuard(Context::background(), folder.files, swapAt + 5 * hour);
    EXPECT_EQ(folder.read(folder.files.installed), folder.versionB);
    EXPECT_TRUE(loadTrial());
    EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{}));

    removeTrial();
    runGuard(Context::background(), folder.files, swapAt + 6 * hour);
    EXPECT_EQ(folder.read(folder.files.installed), folder.versionB);
    EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{deleteGuard()})) << "a guard without a trial";
}

// Stopped between the swap's two renames, the PC has no X for the agent task; the
// guard runs from X.previous and puts the new file in place.
TEST(GuardRecovery, PutsXBackWhereAStopLeftNone) {
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::FakeTools tools;
    tools.install("schtasks");
    test::SwapFolder folder{{"X.new=B", "X.previous=A", "X.retired-7=A"}};
    ASSERT_TRUE(saveTrial({.Version = "1.0.2", .PreviousVersion = "1.0.1", .Since = swapAt}));
    runGuard(Context::background(), folder.files, swapAt + hour);
    EXPECT_EQ(folder.read(folder.files.installed), folder.versionB);
    EXPECT_EQ(folder.names(), (test::SwapFolder::Names{"X", "X.lock", "X.previous", "staged"}));
    EXPECT_TRUE(loadTrial()) << "the trial goes on with the new version in place";
}

TEST_F(Guard, RunsAreCountedAndTheThirdGoodOneEndsTheTrial) {
    ASSERT_TRUE(saveTrial(trial));
    ASSERT_TRUE(saveReturn({.Version = "1.0.0", .Reason = "earlier"}));
    noteRunStarted("1.0.1"); // the previous version's run: not the trial's
    EXPECT_EQ(loadTrial()->Started, 0);
    for (int run = 1; run <= 2; ++run) {
        noteRunStarted("1.0.2");
        noteGoodRun(Context::background(), "1.0.2");
        ASSERT_TRUE(loadTrial());
        EXPECT_EQ(loadTrial()->Started, run);
        EXPECT_EQ(loadTrial()->Good, run);
    }
    EXPECT_TRUE(loadReturn()->Reported) << "the first good run's report carried it";
    EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{}));
    noteRunStarted("1.0.2");
    noteGoodRun(Context::background(), "1.0.2");
    EXPECT_FALSE(loadTrial());
    EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{deleteGuard()}));
}

TEST_F(Guard, AVersionReturnedFromIsTakenOnlyWhenAHigherOneComes) {
    ASSERT_TRUE(saveReturn({.Version = "1.0.2", .Reason = "r", .Reported = true}));
    test::FakeServer server; // it serves no such file: a higher version gets as far as its download
    Remote remote{.cfg = {.ServerURL = server.url(), .EnrollKey = "k", .MachineID = "m", .MachineToken = "t"}};
    const UpdateTarget target{.installed = folder.files.installed, .runningVersion = "1.0.1"};
    AgentUpdate offer{.Version = "1.0.2", .Size = 10, .Sha256 = std::string(64, 'a'),
                      .Signature = std::string(86, 'A') + "==", .Url = "/api/agent/x"};
    for (const char* version : {"1.0.2", "1.0.1.9"}) {
        offer.Version = version;
        auto refused = takeUpdate(Context::background(), remote, offer, target);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "גרסה 1.0.2 הוחזרה במחשב זה; " + std::string(version) + " אינה גבוהה ממנה");
        ASSERT_TRUE(loadRefusal());
        EXPECT_EQ(loadRefusal()->Version, version);
        EXPECT_EQ(loadRefusal()->Reason, "not higher than a version returned from");
    }
    EXPECT_TRUE(server.requestsTo("/api/agent/x").empty());
    offer.Version = "1.0.3";
    auto later = takeUpdate(Context::background(), remote, offer, target);
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().text().starts_with("הורדת העדכון נכשלה")) << later.error().text();
    ASSERT_TRUE(loadRefusal());
    EXPECT_EQ(loadRefusal()->Version, "1.0.3");
    EXPECT_EQ(loadRefusal()->Reason, "download failed");
    EXPECT_EQ(server.requestsTo("/api/agent/x").size(), 1u);
}

} // namespace
} // namespace velkor
