#pragma once
// The one rule for comparing driver versions.

#include <cstdint>
#include <string_view>
#include <vector>

namespace velkor {

// The leading dot-separated decimal integers of a version text: "1.2a.3" gives
// {1}; a piece that is not an integer (or leaves the 64-bit range) ends the list.
[[nodiscard]] std::vector<std::int64_t> parseVer(std::string_view text);

// 1 when a is newer, -1 when b is newer, 0 when they count as equal. Missing
// trailing pieces count as 0 (1.2 == 1.2.0); a text without a leading number
// ("—", a date with hyphens, "") equals everything.
[[nodiscard]] int compareVer(std::string_view a, std::string_view b);

} // namespace velkor
