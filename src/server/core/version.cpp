#include "server/core/version.h"

namespace velkor::server {

// Defined for this file alone, so that a new version rebuilds one file.
std::string_view serverVersion() { return VELKOR_SERVER_VERSION; }

} // namespace velkor::server
