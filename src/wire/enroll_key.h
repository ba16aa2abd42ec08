#pragma once
// The form of an enrolment key, as the server makes it and as a setup's trailer
// may carry it.

#include <cstddef>
#include <string_view>

namespace velkor {

// Random bytes in a key the server makes; the key is their lower-case hex.
inline constexpr std::size_t enrollKeyBytes = 20;

// Whether key has the one form every key has: exactly 40 lower-case hexadecimal
// digits, nothing around them.
[[nodiscard]] bool isEnrollKeyForm(std::string_view key);

} // namespace velkor
