#pragma once
// The application's start-up: switches, log, rights, then one mode.

#include <string>
#include <vector>

namespace velkor {

// Runs the application with the arguments after the program name and returns the
// process exit code: 0 when the mode returns (also after handing off to an
// elevated copy), 2 for a malformed command line, 0 for -h.
[[nodiscard]] int appMain(const std::vector<std::string>& args);

} // namespace velkor
