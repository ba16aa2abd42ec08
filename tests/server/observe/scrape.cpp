#include "scrape.h"

#include <sstream>

#include "platform/fs.h"
#include "support/children.h"

#ifndef VELKOR_FAIL2BAN_FILTER
#error "the build names the shipped fail2ban filter"
#endif

namespace velkor::test {

Samples samplesOf(const std::string& scrape) {
    Samples samples;
    std::istringstream lines(scrape);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.starts_with('#')) continue;
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

double sumOf(const Samples& samples, const std::string& prefix) {
    double total = 0;
    for (const auto& [name, value] : samples) {
        if (name.starts_with(prefix)) total += value;
    }
    return total;
}

namespace {

ToolRun shell(const std::string& command) {
    const auto ended = runToEnd(platform::ChildSpec{.program = "/bin/sh", .args = {"-c", command}, .separateErrors = true},
                                std::chrono::seconds(120));
    return {static_cast<int>(ended.exitCode), ended.output};
}

} // namespace

ToolRun promtoolCheck(const std::string& text, const std::string& folder) {
    const auto file = platform::joinPath(folder, "scrape.txt");
    if (!platform::writeFile(file, text)) return {};
    return shell("promtool check metrics < '" + file + "' 2>&1");
}

ToolRun fail2banAddresses(const std::string& log, const std::string& folder) {
    const auto file = platform::joinPath(folder, "server.log");
    if (!platform::writeFile(file, log)) return {};
    return shell("fail2ban-regex -o ip '" + file + "' '" VELKOR_FAIL2BAN_FILTER "'");
}

} // namespace velkor::test
