#pragma once
// The server's version, as the build was given it (VELKOR_SERVER_VERSION in CMake,
// which the Debian package's version follows).

#include <string_view>

namespace velkor::server {

[[nodiscard]] std::string_view serverVersion();

} // namespace velkor::server
