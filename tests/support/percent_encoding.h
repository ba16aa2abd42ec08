#pragma once
// Texts put into a URL by the tests: a query value, a libpq option.

#include <string>
#include <string_view>

namespace velkor::test {

// Every byte but the unreserved ones (letters, digits, "-._~") and those of kept
// as %XX.
[[nodiscard]] std::string percentEncoded(std::string_view text, std::string_view kept = {});

} // namespace velkor::test
