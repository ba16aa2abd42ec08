#pragma once
// The application's command-line switches.

#include <string>
#include <vector>

namespace velkor {

struct Options {
    bool agent = false;     // run in background agent mode
    bool uninstall = false; // remove the product
    bool selfTest = false;  // check this build can run here, print its version
    bool guard = false;     // the guard of a version on trial (run as the previous executable)
    bool noWindow = false;  // serve the UI without opening a window (development)
    int port = 0;           // UI port (development); 0 lets the system choose
};

struct ParsedOptions {
    enum class Outcome { Run, Help, Invalid } outcome = Outcome::Run;
    Options options;
    std::string usage;   // the summary of the switches
    std::string message; // what was wrong, for Invalid
};

// Parses the arguments after the program name.
[[nodiscard]] ParsedOptions parseOptions(const std::vector<std::string>& args);

} // namespace velkor
