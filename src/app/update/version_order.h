#pragma once
// The order of agent versions: dotted numbers, compared number by number.

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkor {

// "1.0.10" as {1, 0, 10}: one to four numbers of at most nine digits each,
// separated by single dots; anything else ("", "1.", "1..2", "v1", "1.0-rc",
// " 1") is an error naming the text.
[[nodiscard]] Result<std::vector<std::uint32_t>> parseDottedVersion(std::string_view text);

// Compares two parsed versions; missing parts count as 0, so 1.0 == 1.0.0.
[[nodiscard]] std::strong_ordering compareVersions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// Whether offered is strictly higher than running. Errors: either is not a
// dotted version.
[[nodiscard]] Result<bool> isHigherVersion(std::string_view offered, std::string_view running);

} // namespace velkor
