#pragma once
// Digests and the system's secure random source.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// n bytes from the operating system's cryptographically secure source.
[[nodiscard]] Result<std::string> secureRandom(std::size_t n);

} // namespace velkor::platform
