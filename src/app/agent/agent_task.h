#pragma once
// The agent's scheduled task, from the application's side.

#include <string>

#include "base/context.h"

namespace velkor {

// Creates the hourly agent task for the installed executable when schtasks does
// not find it; an existing task is left as it is (whatever its action) and is not
// started. A copy running from anywhere but the installation folder (compared
// without regard to letter case) creates no task and logs why. A failure is only
// logged: "schtasks: <failure> <output>".
void ensureAgentTask(const Context& ctx);

// The same for the executable at exe instead of the running one.
void ensureAgentTaskFor(const Context& ctx, const std::string& exe);

} // namespace velkor
