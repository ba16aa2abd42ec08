#pragma once
// The process-wide log: each line is the local date and time to the second, a
// space and the message ("2026/12/15 07:10:11 agent: enrolled"), written whole
// even when several threads log at once.

#include <string>
#include <string_view>

#include "base/time.h"
#include "platform/fs.h"

namespace velkor {

// Sends every later line to file; until then (or if never) lines go to standard error.
void setLogDestination(platform::AppendFile file);

// Closes the log file, so that its folder can be removed; later lines go to
// standard error.
void closeLog();

// Writes one line; a line feed is added unless message ends with one.
void logLine(std::string_view message);

// The line for message at moment t (in t's own offset).
[[nodiscard]] std::string formatLogLine(const Timestamp& t, std::string_view message);

} // namespace velkor
