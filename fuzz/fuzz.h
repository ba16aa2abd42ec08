#pragma once
// Shared by the fuzz targets: what every decoder of another party's text must
// hold to, beyond not crashing.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velkor::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input's next line (without its line feed), taken off its front: requests
// are written one part a line.
inline std::string nextLine(std::string_view& input) {
    const auto end = input.find('\n');
    std::string line(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
}

// What decodes must encode, and that encoding must decode to itself: nothing
// read is lost or changed on the way back out.
template <class T>
void roundTrip(std::string_view input) {
    T first;
    if (!json::unmarshal(input, first)) return;
    const std::string once = json::marshal(first);
    T second;
    if (!json::unmarshal(once, second) || json::marshal(second) != once) __builtin_trap();
}

} // namespace velkor::fuzz
