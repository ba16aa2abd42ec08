#pragma once
// The uninstall mode, started by the product's "Apps & features" entry.

#include <optional>
#include <string_view>

#include "platform/process.h"

namespace velkor {

// Asks first; only on Yes removes, in this order and carrying on past every
// failure, the agent task, the "Apps & features" entry, the two shortcuts and the
// data folder (after closing the log that lives there), tells the user, and has
// the installation folder removed once this process has ended.
void runUninstall();

// The detached command interpreter (%SystemRoot%\System32\cmd.exe, hidden) that
// removes exeDir about two seconds after it starts, when the running program
// has ended and no longer holds its file. nullopt when exeDir is not the
// installation folder (a copy started elsewhere keeps its folder) or SystemRoot
// is unset or empty.
[[nodiscard]] std::optional<platform::ChildSpec> delayedRemovalFor(std::string_view exeDir);

} // namespace velkor
