/*
 * Drives a scan from start to finish. Outside demo mode the device inventory is the one step whose
 * failure ends it, because the driver list is built from those devices; a failed update search or
 * catalogue query becomes text on the result and the rest goes on. Both scripts run through runPS,
 * and buildDrivers merges the three sources at the end. While the search blocks the calling
 * thread, a Ticker reports through the same progress callback and is joined before the next step
 * reports.
 */
#include "app/scan/scan.h"

#include <mutex>
#include <thread>

#include "app/remote/operations.h"
#include "app/scan/demo.h"
#include "app/scan/drivers.h"
#include "app/scan/messages.h"
#include "app/scan/script_answers.h"
#include "app/scripts/run_ps.h"
#include "base/json.h"
#include "platform/clock.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr auto searchLimit = 360s;
constexpr int firstTick = 21;
constexpr int lastTick = 72;

// Moves the progress on from 21 to 72, one step per period, on a thread of its own
// while the search runs. stop() returns only once no tick can be reported any more.
class Ticker {
public:
    Ticker(const ProgressFn& progress, Clock::duration period)
        : progress_(progress), thread_([this, period] { tick(period); }) {}
    ~Ticker() { stop(); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // The flag is set under the lock, so a tick that wakes late sees it and returns without
    // reporting. Cancelling the context then cuts the current sleep short, so the join need not
    // wait out a whole period. A second call, as from the destructor, finds nothing left to join.
    void stop() {
        {
            std::scoped_lock lock(mutex_); // waits for a report in progress
            stopped_ = true;
        }
        wake_.cancel();
        if (thread_.joinable()) thread_.join();
    }

private:
    void tick(Clock::duration period) {
        // The sleep comes before each report. 21 to 72 is 52 ticks, so at 1.5 s each the last one
        // falls about 78 s into the search, and the progress then stays at 72.
        for (int percent = firstTick; percent <= lastTick && wake_.context().sleepFor(period); ++percent) {
            std::scoped_lock lock(mutex_);
            if (stopped_) return;
            progress_(percent, msgWindowsUpdate);
        }
    }

    const ProgressFn& progress_;
    ScopedContext wake_{Context::background()};
    std::mutex mutex_;
    bool stopped_ = false; // guarded by mutex_
    std::thread thread_;   // last: starts once everything above exists
};

Result<Inventory> takeInventory(const Context& ctx) {
    auto output = runPS(ctx, "scan_devices.ps1", {});
    if (!output) return fail(output.error());
    Inventory inventory;
    if (auto read = json::unmarshal(*output, inventory); !read) return fail(wrap("device inventory", read.error()));
    if (!inventory.Error.empty()) return fail(wrap("device inventory", Error(inventory.Error)));
    return inventory;
}

// The search's updates, or why there are none.
WUSearch searchWindowsUpdate(const Context& ctx, const ProgressFn& progress, Clock::duration tickPeriod) {
    Result<std::string> output = std::string();
    {
        // Both objects live only in this block: leaving it joins the ticker, so no tick can land
        // after the caller goes on to 76 or 92.
        Ticker ticker(progress, tickPeriod);
        ScopedContext limit(ctx, searchLimit);
        output = runPS(limit, "scan_wu.ps1", {});
    }
    if (!output) return WUSearch{.Error = output.error().text()};
    WUSearch search;
    if (auto read = json::unmarshal(*output, search); !read) return WUSearch{.Error = read.error().text()};
    return search;
}

// Every device's hardware IDs in device order, duplicates kept.
std::vector<std::string> hardwareIDs(const std::vector<Device>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.insert(ids.end(), device.HWIDs.begin(), device.HWIDs.end());
    return ids;
}

} // namespace

Result<ScanResult> scan(const Context& ctx, Remote* remote, const ProgressFn& progress, Clock::duration tickPeriod) {
    if (demoMode()) return demoScan(ctx, progress);

    progress(3, msgCollecting);
    auto inventory = takeInventory(ctx);
    if (!inventory) return fail(inventory.error());

    progress(20, msgWindowsUpdate);
    WUSearch search = searchWindowsUpdate(ctx, progress, tickPeriod);

    ScanResult result{.Computer = inventory->Computer, .WUError = search.Error, .When = platform::localNow()};
    std::vector<CatalogPkg> packages;
    // Without a configured server, packages and SrvError both stay empty and the progress goes
    // straight on to 92.
    if (remote != nullptr && remote->configured()) {
        progress(76, msgCatalogue);
        if (auto asked = fetchCatalog(ctx, *remote, hardwareIDs(inventory->Devices), packages); !asked) {
            result.SrvError = asked.error().text();
        }
    }
    progress(92, msgSummarizing);
    result.Drivers = buildDrivers(inventory->Devices, search.Updates, packages);
    progress(100, msgDone);
    return result;
}

} // namespace velkor
