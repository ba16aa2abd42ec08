#pragma once
// The scan: the machine's drivers, what Windows Update offers for them and, with a
// server, what its catalogue offers, turned into the driver list.

#include <chrono>

#include "app/remote/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "wire/records.h"

namespace velkor {

// The whole scan, inventory included, for the agent and the interface alike. The
// inventory script has no limit of its own, and a hung WMI query must hold back
// neither every later hourly run nor the interface, which stays busy (refusing
// scans and installations, never ending) while a scan runs; the Windows Update
// search (360 s) and the catalogue (45 s) fit well within.
inline constexpr Clock::duration scanLimit = std::chrono::minutes(15);

// How often the progress moves on while Windows Update is searched.
inline constexpr Clock::duration scanTickPeriod = std::chrono::milliseconds(1500);

// Runs the inventory script, then the Windows Update search (at most 360 s) while a
// second thread reports 21, 22, ... 72 once per tick, then, when remote is given
// and configured, the catalogue with every inventoried hardware ID in device order
// (duplicates kept), and builds the list. Progress: 3, 20, the ticks, 76 (only
// with a server), 92, 100; progress is called from two threads during the search
// and never after scan returns.
//
// Fails only with the inventory: the runner's error, or "device inventory: <why>"
// for output that is not an inventory document. A failed search is the result's
// WUError, a failed catalogue its SrvError. In demo mode demoScan answers instead.
[[nodiscard]] Result<ScanResult> scan(const Context& ctx, Remote* remote, const ProgressFn& progress,
                                      Clock::duration tickPeriod = scanTickPeriod);

} // namespace velkor
