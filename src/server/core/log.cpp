#include "server/core/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/text.h"

namespace velkor::server {

void logLine(std::string_view text) {
    static std::mutex mutex;
    // Control characters from a request (a header, a host name) cannot forge lines.
    std::string line = withoutControls(text);
    std::ranges::replace(line, '\n', ' ');
    line += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string quotedValue(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace velkor::server
