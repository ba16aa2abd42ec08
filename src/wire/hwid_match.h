#pragma once
// The catalogue's hardware-ID match rule, shared with the support server: an
// offered ID (trimmed, in any letter case) matches a device's ID (in any letter
// case, not trimmed) that equals it or continues it with "&" or "\". So
// "PCI\VEN_8086" matches "PCI\VEN_8086&DEV_1234" but not "PCI\VEN_80861".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// Whether the offered id matches an element of the device IDs ids.
[[nodiscard]] bool hwMatch(std::string_view id, const std::vector<std::string>& ids);

// The key under which an offered ID is filed: trimmed and lower-cased. Empty when
// the ID matches nothing.
[[nodiscard]] std::string offeredHwidKey(std::string_view offeredId);

// The keys a device ID finds its offers under: each prefix of the lower-cased ID
// that ends right before a "&" or "\", shortest first, then the whole of it; no
// key twice and none empty. An offer matches exactly when its offeredHwidKey is
// one of them.
[[nodiscard]] std::vector<std::string> hwidLookupKeys(std::string_view deviceId);

// The same keys for a device ID already lower-cased (toLower), as views into it:
// nothing is copied, so a caller with many IDs pays for their bytes, not for
// each prefix's. The views live as long as loweredId's text.
[[nodiscard]] std::vector<std::string_view> hwidLookupKeyViews(std::string_view loweredId);

// How many keys hwidLookupKeyViews gives for loweredId, without making them.
[[nodiscard]] std::size_t hwidLookupKeyCount(std::string_view loweredId);

} // namespace velkor
