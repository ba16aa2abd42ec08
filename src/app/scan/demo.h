#pragma once
// Demonstration mode: a made-up scan of a fixed computer, so that the whole user
// interface can be shown on any machine.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wire/records.h"

namespace velkor {

// True exactly when the environment variable VELKOR_DEMO is "1" (read at every call).
[[nodiscard]] bool demoMode();

// Plays the scan's progress messages 0.9 s apart and returns the demonstration
// computer's drivers, built by the real buildDrivers; the context's error when it
// ends during a pause. Runs no script and calls no server.
[[nodiscard]] Result<ScanResult> demoScan(const Context& ctx, const ProgressFn& progress);

// The fixed inputs of the demonstration.
[[nodiscard]] ComputerInfo demoComputer();
[[nodiscard]] std::vector<Device> demoDevices();
[[nodiscard]] std::vector<WUUpdate> demoUpdates();

} // namespace velkor
