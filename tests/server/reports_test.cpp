// Reports: the machine's summary, its current driver rows and their history.

#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

class Reports : public ServerTest {
protected:
    void SetUp() override { token = enrolled(tenantWithKey("acme"), "m-1", "PC-1"); }

    void report(const Report& r) {
        const auto answer = send("POST", "/api/report.php", json::marshal(r), "m-1", token);
        ASSERT_TRUE(answer.OK) << answer.Error;
    }

    json::Value shown() { return *json::parse(run({"machine", "show", "m-1", "--json"}).Out); }

    std::vector<std::string> history() {
        std::vector<std::string> changes;
        const auto machine = shown();
        for (const auto& c : machine["history"]) changes.push_back(c["change"].get<std::string>() + " " + c["rowId"].get<std::string>());
        return changes;
    }

    std::string token;
};
VELKOR_ON_BOTH_ENGINES(Reports);

TEST_P(Reports, SummaryFollowsTheLastReport) {
    auto r = reportWith({"a", "b"});
    r.Computer = ComputerInfo{.Name = "PC-1", .Manufacturer = "Dell", .Model = "Latitude", .OS = "Windows 11",
                              .OSVersion = "10.0.22631", .User = "dana"};
    r.Updates = 2;
    r.Critical = 1;
    r.RebootRequired = true;
    r.WUError = "0x80072EE2";
    r.Event = "job";
    report(r);
    const auto m = shown()["machine"];
    EXPECT_EQ(m["computer"]["manufacturer"], "Dell");
    EXPECT_EQ(m["computer"]["user"], "dana");
    EXPECT_EQ(m["appVersion"], "1.0.1");
    EXPECT_EQ(m["lastScan"], "2027-01-15 10:00:00");
    EXPECT_EQ(m["updates"], 2);
    EXPECT_EQ(m["critical"], 1);
    EXPECT_EQ(m["rebootRequired"], true);
    EXPECT_EQ(m["wuError"], "0x80072EE2");
    EXPECT_EQ(m["lastEvent"], "job");
    EXPECT_EQ(m["lastReport"], now);
}

TEST_P(Reports, HistoryKeepsRowChangesNotCopies) {
    report(reportWith({"a", "b", "c"}));
    EXPECT_EQ(history(), (std::vector<std::string>{"added c", "added b", "added a"}));
    now += 3600;
    report(reportWith({"a", "b", "c"}));
    EXPECT_EQ(history().size(), 3u) << "an unchanged report adds nothing";

    auto changed = reportWith({"d", "a", "b"});
    changed.Drivers[2].Status = "done"; // b installed
    changed.Drivers[1].Note = "only the note";
    report(changed);
    EXPECT_EQ(history(), (std::vector<std::string>{"removed c", "changed b", "added d", "added c", "added b", "added a"}));
    const auto rows = shown()["drivers"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], "d") << "rows keep the report's order";
    EXPECT_EQ(rows[1]["note"], "only the note") << "the row itself is current";
    EXPECT_EQ(rows[2]["status"], "done");
}

TEST_P(Reports, AReportWithoutAScanLeavesTheRowsAndRepeatedRowsCountOnce) {
    report(reportWith({"a", "a", "b"}));
    EXPECT_EQ(shown()["drivers"].size(), 2u);
    Report empty{.AppVersion = "1.0.1", .Event = "agent"};
    report(empty);
    EXPECT_EQ(shown()["drivers"].size(), 2u);
    auto none = reportWith({});
    report(none);
    EXPECT_EQ(shown()["drivers"].size(), 0u) << "a scan that found nothing empties the rows";
}

TEST_P(Reports, MalformedReportIsRefusedWithoutChange) {
    report(reportWith({"a"}));
    for (const std::string body : {"not json", R"({"drivers": 5})", R"([1,2])"}) {
        const auto answer = send("POST", "/api/report.php", body, "m-1", token);
        EXPECT_EQ(answer.Status, 400) << body;
    }
    EXPECT_EQ(shown()["drivers"].size(), 1u);
}

} // namespace
} // namespace velkor::test
