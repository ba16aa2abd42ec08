#include "wire/enroll_key.h"

#include <algorithm>

namespace velkor {

bool isEnrollKeyForm(std::string_view key) {
    const auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return key.size() == enrollKeyBytes * 2 && std::ranges::all_of(key, lowerHex);
}

} // namespace velkor
