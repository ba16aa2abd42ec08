#include "wire/hwid_match.h"

#include <algorithm>

#include "base/text.h"

namespace velkor {

bool hwMatch(std::string_view id, const std::vector<std::string>& ids) {
    const std::string want = offeredHwidKey(id);
    if (want.empty()) return false;
    return std::ranges::any_of(ids, [&](const std::string& element) {
        const std::string e = toLower(element);
        return e == want || e.starts_with(want + "&") || e.starts_with(want + "\\");
    });
}

std::string offeredHwidKey(std::string_view offeredId) { return toLower(trimSpace(offeredId)); }

// Each prefix ends at a different position, so only the empty one, which matches
// nothing, needs leaving out for the keys to be distinct.
std::vector<std::string_view> hwidLookupKeyViews(std::string_view loweredId) {
    std::vector<std::string_view> keys;
    keys.reserve(hwidLookupKeyCount(loweredId));
    for (std::size_t i = 1; i < loweredId.size(); ++i) {
        if (loweredId[i] == '&' || loweredId[i] == '\\') keys.push_back(loweredId.substr(0, i));
    }
    if (!loweredId.empty()) keys.push_back(loweredId);
    return keys;
}

std::size_t hwidLookupKeyCount(std::string_view loweredId) {
    if (loweredId.empty()) return 0;
    const auto separators = std::count_if(loweredId.begin() + 1, loweredId.end(),
                                          [](char c) { return c == '&' || c == '\\'; });
    return static_cast<std::size_t>(separators) + 1;
}

std::vector<std::string> hwidLookupKeys(std::string_view deviceId) {
    const std::string id = toLower(deviceId); // device IDs are taken as reported, untrimmed
    const auto views = hwidLookupKeyViews(id);
    return {views.begin(), views.end()};
}

} // namespace velkor
