#pragma once
// The server's log: one line per event on standard error, which systemd's
// journal keeps. Secrets (keys, tokens) never reach it.

#include <string_view>

namespace velkor::server {

void logLine(std::string_view text);

} // namespace velkor::server
