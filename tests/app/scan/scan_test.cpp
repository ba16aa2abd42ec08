#include "app/scan/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/scan/demo.h"
#include "app/scan/drivers.h"
#include "base/json.h"
#include "support/fake_server.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view collecting = "אוסף מידע על רכיבי החומרה במחשב…";
constexpr std::string_view windowsUpdate = "משווה מול מאגר הדרייברים של Windows Update…";
constexpr std::string_view catalogue = "משווה מול מאגר הדרייברים המאובטח של ולקור טכנולוגיה…";
constexpr std::string_view summarizing = "מסכם את התוצאות…";
constexpr std::string_view done = "הסריקה הושלמה";

using Report = std::pair<int, std::string>;

// Collects progress from both of the scan's threads.
class Progress {
public:
    ProgressFn fn() {
        return [this](int percent, std::string_view message) {
            std::scoped_lock lock(mutex_);
            reports_.emplace_back(percent, std::string(message));
        };
    }
    std::vector<Report> reports() {
        std::scoped_lock lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// The demonstration computer as the inventory script would print it, with its
// first device listed twice.
std::string inventoryJson() {
    auto devices = demoDevices();
    devices.push_back(devices.front());
    return R"({"devices":)" + json::marshal(devices) + R"(,"computer":)" + json::marshal(demoComputer()) + "}";
}

std::vector<std::string> idsOf(const std::vector<Driver>& drivers) {
    std::vector<std::string> ids;
    for (const auto& d : drivers) ids.push_back(d.ID);
    return ids;
}

class ScanTest : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv dataEnv{"ProgramData", programData.path().c_str()};
    test::ScopedEnv demoEnv{"VELKOR_DEMO", nullptr};
    test::FakeTools tools;
    test::ScopedEnv inventory{"FAKE_POWERSHELL_SCAN_DEVICES_OUTPUT", inventoryJson().c_str()};
    test::ScopedEnv search{"FAKE_POWERSHELL_SCAN_WU_OUTPUT", R"({"updates":[],"error":""})"};
    Progress progress;

    void SetUp() override { tools.installFile("powershell.exe"); }

    // Which scripts ran, in order.
    std::vector<std::string> scriptsRun() const {
        std::vector<std::string> scripts;
        for (const auto& call : tools.calls()) {
            const auto& path = call.at(6);
            scripts.push_back(path.substr(path.find_last_of("\\/") + 1));
        }
        return scripts;
    }
};

TEST_F(ScanTest, WithoutServerReportsNoCatalogueStepAndAQuickSearchNoTick) {
    test::FakeServer server;
    Remote unconfigured;
    for (Remote* remote : {static_cast<Remote*>(nullptr), &unconfigured}) {
        Progress local;
        // A period far longer than the search: ending the search must also end the wait.
        auto result = scan(Context::background(), remote, local.fn(), 1h);
        ASSERT_TRUE(result) << result.error().text();
        const std::vector<Report> want = {{3, std::string(collecting)},
                                          {20, std::string(windowsUpdate)},
                                          {92, std::string(summarizing)},
                                          {100, std::string(done)}};
        EXPECT_EQ(local.reports(), want);
        EXPECT_EQ(result->SrvError, "");
        EXPECT_EQ(result->WUError, "");
        EXPECT_EQ(result->Computer.Name, demoComputer().Name);
        EXPECT_EQ(idsOf(result->Drivers), idsOf(buildDrivers(demoDevices(), {}, {})));
    }
    EXPECT_EQ(scriptsRun(), (std::vector<std::string>{"scan_devices.ps1", "scan_wu.ps1", "scan_devices.ps1",
                                                      "scan_wu.ps1"}));
    EXPECT_EQ(tools.calls()[0].size(), 7u) << "the scan scripts take no arguments";
}

TEST_F(ScanTest, LongSearchTicksUpTo72ThenTheCatalogueGetsEveryHardwareID) {
    test::ScopedEnv slow("FAKE_POWERSHELL_SCAN_WU_SLEEP_MS", "3000");
    test::FakeServer server;
    Remote remote{.cfg = {.ServerURL = server.url(), .EnrollKey = "k", .MachineID = "m"}};
    auto result = scan(Context::background(), &remote, progress.fn(), 1ms);
    ASSERT_TRUE(result) << result.error().text();

    std::vector<Report> want = {{3, std::string(collecting)}, {20, std::string(windowsUpdate)}};
    for (int tick = 21; tick <= 72; ++tick) want.emplace_back(tick, windowsUpdate);
    want.insert(want.end(), {{76, std::string(catalogue)}, {92, std::string(summarizing)}, {100, std::string(done)}});
    EXPECT_EQ(progress.reports(), want);

    std::vector<std::string> hwids;
    auto devices = demoDevices();
    devices.push_back(devices.front());
    for (const auto& d : devices) hwids.insert(hwids.end(), d.HWIDs.begin(), d.HWIDs.end());
    const auto sent = server.requestsTo("/api/catalog.php");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"hwids":)" + json::marshal(hwids) + "}") << "device order, duplicates kept";
    EXPECT_EQ(result->SrvError, "");
}

TEST_F(ScanTest, FailedSearchOrCatalogueStillListsTheDrivers) {
    test::FakeServer server;
    server.answer("/api/catalog.php", {.status = 503, .body = R"({"ok":false,"error":"catalogue down"})"});
    Remote remote{.cfg = {.ServerURL = server.url(), .EnrollKey = "k", .MachineID = "m"}};
    const struct {
        const char* name;
        const char* output;
        const char* exitCode;
        std::string wuError; // empty: any non-empty text
    } cases[] = {
        {"runner error", "", "1", "scan_wu.ps1: exit status 1"},
        {"not JSON", "Windows Update is not available", "0", ""},
        {"the script's own error", R"({"updates":[],"error":"0x8024402C"})", "0", "0x8024402C"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv output("FAKE_POWERSHELL_SCAN_WU_OUTPUT", c.output);
        test::ScopedEnv exitCode("FAKE_POWERSHELL_SCAN_WU_EXIT", c.exitCode);
        auto result = scan(Context::background(), &remote, progress.fn(), 1h);
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        if (c.wuError.empty()) {
            EXPECT_NE(result->WUError, "") << c.name;
        } else {
            EXPECT_EQ(result->WUError, c.wuError) << c.name;
        }
        EXPECT_EQ(result->SrvError, "catalogue down") << c.name;
        EXPECT_EQ(idsOf(result->Drivers), idsOf(buildDrivers(demoDevices(), {}, {}))) << c.name;
    }
}

TEST_F(ScanTest, InventoryFailureEndsTheScan) {
    const struct {
        const char* name;
        const char* output;
        const char* exitCode;
        const char* errorStart;
    } cases[] = {
        {"runner error", "", "1", "scan_devices.ps1: exit status 1"},
        {"not JSON", "{devices", "0", "device inventory: "},
        {"wrong shape", R"({"devices":"none"})", "0", "device inventory: "},
        {"driver query failed", R"({"devices":[],"error":"Driver query failed."})", "1",
         "device inventory: Driver query failed."},
    };
    for (const auto& c : cases) {
        test::ScopedEnv output("FAKE_POWERSHELL_SCAN_DEVICES_OUTPUT", c.output);
        test::ScopedEnv exitCode("FAKE_POWERSHELL_SCAN_DEVICES_EXIT", c.exitCode);
        Progress local;
        auto result = scan(Context::background(), nullptr, local.fn(), 1h);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().text().starts_with(c.errorStart)) << c.name << ": " << result.error().text();
        EXPECT_EQ(local.reports(), (std::vector<Report>{{3, std::string(collecting)}})) << c.name;
    }
    EXPECT_EQ(scriptsRun(), std::vector<std::string>(4, "scan_devices.ps1")) << "no search without an inventory";
}

TEST_F(ScanTest, CancellationStopsTheInventoryScript) {
    test::ScopedEnv hang("FAKE_POWERSHELL_SCAN_DEVICES_SLEEP_MS", "600000");
    test::ScopedEnv silent("FAKE_POWERSHELL_SCAN_DEVICES_OUTPUT", ""); // a script stopped before it answered
    ScopedContext ctx(Context::background(), 300ms);
    const auto started = Clock::now();
    auto result = scan(ctx, nullptr, progress.fn(), 1h);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "scan_devices.ps1: exit status 1");
    EXPECT_TRUE(result.error().is(errDeadlineExceeded)) << "the caller can tell it was stopped";
    EXPECT_LT(Clock::now() - started, 60s);
    // A script killed early may not have logged its call; the search must not run.
    const auto scripts = scriptsRun();
    EXPECT_EQ(std::ranges::count(scripts, "scan_wu.ps1"), 0);
}

TEST_F(ScanTest, DemoModeHandsOverToTheDemonstration) {
    test::ScopedEnv demo("VELKOR_DEMO", "1");
    ScopedContext ctx(Context::background());
    ctx.cancel();
    auto result = scan(ctx, nullptr, progress.fn());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(errCanceled));
    EXPECT_EQ(progress.reports(), (std::vector<Report>{{5, std::string(collecting)}})) << "the demonstration's own steps";
    EXPECT_TRUE(tools.calls().empty());
}

} // namespace
} // namespace velkor
