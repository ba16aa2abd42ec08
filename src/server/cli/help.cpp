#include "server/cli/help.h"

#include <ostream>
#include <sstream>

namespace velkor::server {
namespace {

// Whether a line of the usage text is about the command named first: it starts
// with that word ("tenant add NAME | tenant list") or has it after a "|"
// ("package withdraw ID | packages [--json]").
bool speaksOf(std::string_view line, const std::string& first) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    const auto begins = [&](std::size_t at) {
        const auto after = at + first.size();
        return line.compare(at, first.size(), first) == 0 && (after == line.size() || line[after] == ' ');
    };
    if (begins(start)) return true;
    for (auto bar = line.find("| "); bar != std::string_view::npos; bar = line.find("| ", bar + 1)) {
        if (begins(bar + 2)) return true;
    }
    return false;
}

std::size_t indentOf(std::string_view line) {
    const auto start = line.find_first_not_of(' ');
    return start == std::string_view::npos ? line.size() : start;
}

} // namespace

void printCommandHelp(std::ostream& out, std::string_view usage, const std::vector<std::string>& words,
                      const OptionSet& options) {
    out << commonUsage << "\n";
    std::istringstream lines{std::string(usage)};
    bool inside = false;     // the last line printed, whose deeper lines follow it
    std::size_t indent = 0;
    for (std::string line; std::getline(lines, line);) {
        if (indentOf(line) == 0) {
            inside = false;
            continue;
        }
        if (inside && indentOf(line) > indent) {
            out << line << "\n";
            continue;
        }
        inside = speaksOf(line, words.front());
        indent = indentOf(line);
        if (inside) out << line << "\n";
    }
    if (options.WithValue.empty() && options.Flags.empty()) return;
    out << "options of";
    for (const auto& w : words) out << " " << w;
    out << ":";
    for (const auto& o : options.WithValue) out << " " << o << " VALUE";
    for (const auto& o : options.Flags) out << " " << o;
    out << "\n";
}

} // namespace velkor::server
