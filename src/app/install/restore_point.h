#pragma once
// A System Restore point before drivers are installed.

#include "base/context.h"
#include "base/error.h"

namespace velkor {

// Runs restore.ps1 (at most 300 s within ctx), which lifts Windows' one-a-day
// throttle for its own run and puts the setting back. Errors: the runner's, the
// answer's decoding error, or the script's own "error" text unchanged (possibly
// empty). Demo mode: 2.5 s, then success; nothing runs.
[[nodiscard]] Result<void> createRestorePoint(const Context& ctx);

} // namespace velkor
