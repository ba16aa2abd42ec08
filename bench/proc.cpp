/*
 * Reads single values from the text files Linux keeps under /proc for a process, opening the file
 * anew at each call so that the value is current.
 */
#include "proc.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velkor::bench {

long procKiB(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        // The colon keeps a field from matching a longer name that begins with it.
        if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

double ownCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Fields 14 and 15, counted after the name, which may itself hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // The text after the name starts at field 3, so eleven fields are skipped.
    for (int i = 3; i < 14; ++i) fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace velkor::bench
