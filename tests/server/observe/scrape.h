#pragma once
// What the tests of the health check and the metrics share: a scrape read into
// its samples, and the Debian tools that judge the server's output by their own
// parsers (promtool for the exposition, fail2ban-regex for the log).

#include <map>
#include <string>

namespace velkor::test {

// Each sample line of an exposition, "name{labels}" (as written) to its value.
using Samples = std::map<std::string, double>;
[[nodiscard]] Samples samplesOf(const std::string& scrape);

// The sum of the samples whose "name{labels}" starts with prefix.
[[nodiscard]] double sumOf(const Samples& samples, const std::string& prefix);

struct ToolRun {
    int Code = -1;
    std::string Output;
};

// "promtool check metrics" on text as its standard input.
[[nodiscard]] ToolRun promtoolCheck(const std::string& text, const std::string& folder);

// "fail2ban-regex -o ip" of the shipped filter on the log text: the addresses it
// would ban, one a line, in the log's order.
[[nodiscard]] ToolRun fail2banAddresses(const std::string& log, const std::string& folder);

} // namespace velkor::test
