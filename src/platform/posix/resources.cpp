/*
 * Reports every program resource as absent, whatever name is asked.
 */
#include "platform/resources.h"

namespace velkor::platform {

std::optional<std::string_view> programResource(std::string_view) { return std::nullopt; }

} // namespace velkor::platform
