#include "app/uninstall/uninstall.h"

#include "common/log.h"

namespace velkor {

// Placeholder until the removal exists: says so in the log.
void runUninstall() { logLine("uninstall mode is not built yet"); }

} // namespace velkor
