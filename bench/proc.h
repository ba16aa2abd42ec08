#pragma once
// What Linux's /proc tells of another process.

#include <string>

#include <sys/types.h>

namespace velkor::bench {

// A field of /proc/PID/status or /proc/PID/smaps_rollup, in KiB; -1 when absent.
[[nodiscard]] long procKiB(pid_t pid, const std::string& file, const std::string& field);

// The process's own user plus system CPU time so far, its children's not counted;
// readable until it is reaped.
[[nodiscard]] double ownCpuSeconds(pid_t pid);

} // namespace velkor::bench
