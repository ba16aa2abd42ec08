#pragma once
// What --help prints for one command: its lines of the usage text and the
// options its table entry takes.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "server/cli/arguments.h"

namespace velkor::server {

// The options every command takes, as the first line of every usage shows them.
inline constexpr std::string_view commonUsage =
    "usage: velkor-server COMMAND [--config FILE] [--data DIR] [--db URL] [--as-root] ...";

// usage is the whole usage text; words the command's own words ("key", "create").
void printCommandHelp(std::ostream& out, std::string_view usage, const std::vector<std::string>& words,
                      const OptionSet& options);

} // namespace velkor::server
