#pragma once
// The agent's scheduled task, from the application's side.

#include "base/context.h"

namespace velkor {

// Creates the hourly agent task for the running executable when schtasks does not
// find it; an existing task is left as it is (whatever its action) and is not
// started. A failure is only logged: "schtasks: <failure> <output>".
void ensureAgentTask(const Context& ctx);

} // namespace velkor
