#pragma once
// A setup program's bytes with a trailer appended, built by hand so that tests can
// also build the broken ones.

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/trailer_format.h"

namespace velkor::test {

// The last 12 bytes: n little-endian, then the magic.
inline std::string trailerFooter(std::uint32_t n, std::string_view magic = trailerMagic) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xFF);
    return out + std::string(magic);
}

} // namespace velkor::test
