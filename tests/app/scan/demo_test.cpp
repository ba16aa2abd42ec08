#include "app/scan/demo.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(DemoMode, OnlyTheExactTextOne) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"true", false}, {"1 ", false}, {" 1", false}, {"0", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        test::ScopedEnv env("VELKOR_DEMO", c.value);
        EXPECT_EQ(demoMode(), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST(DemoScan, ReportsEveryStepAPauseApartAndReturnsTheDemoComputer) {
    std::vector<std::pair<int, std::string>> reports;
    std::vector<Clock::time_point> times;
    const auto started = Clock::now();
    auto result = demoScan(Context::background(), [&](int percent, std::string_view message) {
        reports.emplace_back(percent, std::string(message));
        times.push_back(Clock::now());
    });
    ASSERT_TRUE(result);
    const std::vector<std::pair<int, std::string>> want = {
        {5, "אוסף מידע על רכיבי החומרה במחשב…"},
        {25, "משווה מול מאגר הדרייברים של Windows Update…"},
        {50, "משווה מול מאגר הדרייברים של Windows Update…"},
        {70, "משווה מול מאגר הדרייברים של Windows Update…"},
        {82, "משווה מול מאגר הדרייברים המאובטח של ולקור טכנולוגיה…"},
        {95, "מסכם את התוצאות…"},
        {100, "הסריקה הושלמה"},
    };
    EXPECT_EQ(reports, want);
    // Each gap is at least the 0.9 s pause (a lower bound only: never a timing race).
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 900ms) << "before report " << i;
    EXPECT_LT(times.front() - started, 900ms) << "the first report comes before the first pause";
    EXPECT_EQ(result->Drivers.size(), 7u);
    EXPECT_EQ(result->Computer.Name, "DEMO-PC");
    EXPECT_EQ(result->Computer.Model, "XPS 15 9530");
    EXPECT_EQ(result->WUError, "");
    EXPECT_EQ(result->SrvError, "");
    EXPECT_NE(result->When, Timestamp{});
}

TEST(DemoScan, CancelledDuringThirdPauseEndsWithTheContextError) {
    ScopedContext ctx(Context::background());
    std::vector<int> reports;
    auto result = demoScan(ctx, [&](int percent, std::string_view) {
        reports.push_back(percent);
        if (percent == 50) ctx.cancel(); // the pause after this report is the third
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(errCanceled));
    EXPECT_EQ(reports, (std::vector<int>{5, 25, 50}));
}

} // namespace
} // namespace velkor
