/*
 * Turns hexadecimal text into bytes, two digits to a byte, and into a key of fixed size. Malformed
 * input ends the program.
 */
#include "release_fixtures.h"

#include <algorithm>
#include <cstdlib>

namespace velkor::test::release {
namespace {

// Lower-case letters only; 'A' to 'F' abort.
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    std::abort();
}

} // namespace

std::string fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) std::abort();
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // "a7" gives 10 * 16 + 7 = 167.
        bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return bytes;
}

platform::ReleaseKey keyFromHex(std::string_view hex) {
    const std::string bytes = fromHex(hex);
    platform::ReleaseKey key{};
    // Checked before the copy, which would otherwise run past the end of key.
    if (bytes.size() != key.size()) std::abort();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

} // namespace velkor::test::release
