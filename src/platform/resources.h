#pragma once
// Data carried as resources of the running executable.

#include <optional>
#include <string_view>

namespace velkor::platform {

// The bytes of the RCDATA resource with this name in the running executable;
// nullopt when there is none (always on POSIX, which has no resources).
[[nodiscard]] std::optional<std::string_view> programResource(std::string_view name);

} // namespace velkor::platform
