#include "server/catalogue/request_keys.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "server/core/refusal.h"
#include "wire/hwid_match.h"

namespace velkor::server {
namespace {

Result<void> checkSizes(const std::vector<std::string>& hwids) {
    if (hwids.size() > maxHwids) return refuse(errBadRequest, "נשלחו יותר מדי מזהי חומרה.");
    for (const auto& id : hwids) {
        if (id.size() > maxHwidLength) return refuse(errBadRequest, "מזהה חומרה שנשלח ארוך מדי.");
    }
    return {};
}

Result<void> checkKeyCounts(const std::vector<std::string>& lowered) {
    std::size_t total = 0;
    for (const auto& id : lowered) {
        const auto count = hwidLookupKeyCount(id);
        if (count > maxKeysPerHwid) return refuse(errBadRequest, "מזהה חומרה שנשלח מחולק ליותר מדי חלקים.");
        total += count;
    }
    if (total > maxKeysPerRequest) return refuse(errBadRequest, "מזהי החומרה שנשלחו מחולקים ליותר מדי חלקים.");
    return {};
}

} // namespace

Result<RequestKeys> RequestKeys::of(const std::vector<std::string>& hwids) {
    if (auto sized = checkSizes(hwids); !sized) return fail(sized.error());
    RequestKeys made;
    // The rule finds the separators in the lower-cased text, so they are counted there.
    made.lowered_.reserve(hwids.size());
    for (const auto& id : hwids) made.lowered_.push_back(toLower(id));
    if (auto counted = checkKeyCounts(made.lowered_); !counted) return fail(counted.error());
    // Hashing a key reads its bytes once; with the bounds above that is at most
    // maxKeysPerHwid times the request's own bytes.
    std::unordered_set<std::string_view> seen;
    seen.reserve(std::min(maxKeysPerRequest, 4 * hwids.size()));
    for (const auto& id : made.lowered_) {
        for (const auto key : hwidLookupKeyViews(id)) {
            if (seen.insert(key).second) made.keys_.push_back(key);
        }
    }
    return made;
}

} // namespace velkor::server
