#pragma once
// Turns what a scan gathered into the driver list the user sees and the agent
// reports: one row per distinct installed driver worth showing, with the best
// update offered for it, plus a row per Windows Update update that fits no listed
// device, ordered by urgency. Pure functions: no I/O, no clock.

#include <string>
#include <string_view>
#include <vector>

#include "wire/records.h"

namespace velkor {

struct KindInfo {
    std::string Kind;      // "gpu", "chip", "wifi", "eth", "audio", "bt", "disk", "camera", "printer"
    std::string TypeLabel; // Hebrew
};

struct TagInfo {
    std::string Tag;
    std::string Note; // Hebrew, may be empty
};

// By the class in capitals; only "NET" looks at text (wireless or wired).
[[nodiscard]] KindInfo kindOf(std::string_view cls, std::string_view text);
[[nodiscard]] TagInfo defaultTag(std::string_view cls);
// critical 0, security 1, update 2, ok 3; any other tag sorts with critical.
[[nodiscard]] int tagRank(std::string_view tag);

// The first 6 bytes of the SHA-256 of text, as 12 lower-case hex digits.
[[nodiscard]] std::string shortID(std::string_view text);
// The first word, without leading and trailing "," and "."; text itself when it
// has no word.
[[nodiscard]] std::string firstWord(std::string_view text);

[[nodiscard]] std::vector<Driver> buildDrivers(const std::vector<Device>& devices, const std::vector<WUUpdate>& updates,
                                               const std::vector<CatalogPkg>& packages);

} // namespace velkor
