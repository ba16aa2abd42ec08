#include "app/agent/agent.h"

#include "common/log.h"

namespace velkor {

// Placeholder until the agent exists: says so in the log.
void runAgent() { logLine("agent: agent mode is not built yet"); }

} // namespace velkor
