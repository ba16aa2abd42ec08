#pragma once
// Agent mode: one unattended run, started hourly by the scheduled task as SYSTEM.

#include <chrono>

#include "base/context.h"

namespace velkor {

// The whole scan of an agent run, inventory included. The inventory script has
// no limit of its own, and a hung WMI query must not hold every later hourly run
// back; the Windows Update search (360 s) and the catalogue (45 s) fit well within.
inline constexpr Clock::duration agentScanLimit = std::chrono::minutes(15);

// Enrols the machine if needed, fetches the server's jobs, rescans when the stored
// result is older than 12 hours or a job is waiting, reports the machine's driver
// state (event "agent") and carries out the jobs in order: a "scan" job is
// confirmed, any other type installs drivers behind a restore point and the
// install lock and is answered with its installation log. Never restarts the
// machine. Everything noteworthy goes to the log, lines beginning "agent: ".
// Without a server URL in the configuration it only logs so.
void runAgent(Clock::duration scanLimit = agentScanLimit);

} // namespace velkor
