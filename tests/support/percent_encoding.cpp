/*
 * Escapes text byte by byte, so a multi-byte character becomes several %XX groups.
 */
#include "support/percent_encoding.h"

#include <cctype>

namespace velkor::test {

std::string percentEncoded(std::string_view text, std::string_view kept) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
            kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // High four bits first: a space, 32, gives digits 2 and 0, so "%20". The unsigned c
            // keeps both indexes within 0 to 15.
            out += {'%', digits[c >> 4], digits[c & 15]};
        }
    }
    return out;
}

} // namespace velkor::test
