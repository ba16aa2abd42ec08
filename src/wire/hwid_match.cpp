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
std::vector<std::string> hwidLookupKeys(std::string_view deviceId) {
    const std::string id = toLower(deviceId); // device IDs are taken as reported, untrimmed
    std::vector<std::string> keys;
    for (std::size_t i = 1; i < id.size(); ++i) {
        if (id[i] == '&' || id[i] == '\\') keys.push_back(id.substr(0, i));
    }
    if (!id.empty()) keys.push_back(id);
    return keys;
}

} // namespace velkor
