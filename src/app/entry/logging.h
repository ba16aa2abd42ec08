#pragma once
// The log file of the application's mode.

#include <cstdint>
#include <string>

namespace velkor {

// A log file above this size is rotated once, at start.
inline constexpr std::uint64_t logRotateAbove = 2'097'152;

// Opens "agent.log" (agent mode) or "app.log" in the data folder as the log,
// first renaming a file above 2 MiB to the same name with ".old" (replacing an
// older one). Never fails visibly: without the file, lines go to standard error.
void setupLog(bool agent);

} // namespace velkor
