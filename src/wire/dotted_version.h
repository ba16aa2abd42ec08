#pragma once
// The agent's versions as both halves compare them: dotted numbers ("1.0.10"),
// one to four parts of decimal digits, compared part by part as numbers, a
// missing part counting as 0 ("1.0" equals "1.0.0"). Anything else (a letter, a
// sign, an empty or zero-led part, a part past 65535, a fifth part) is no version:
// a version that a machine cannot compare is never offered to it.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace velkor {

struct DottedVersion {
    std::array<std::uint32_t, 4> Parts{};
    friend auto operator<=>(const DottedVersion&, const DottedVersion&) = default;
};

// nullopt for any text that is not of the form above.
[[nodiscard]] std::optional<DottedVersion> parseDottedVersion(std::string_view text);

// Whether offered is strictly higher than running. Errors: either is no version
// (the error names it).
[[nodiscard]] Result<bool> isHigherVersion(std::string_view offered, std::string_view running);

} // namespace velkor
