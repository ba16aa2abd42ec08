#pragma once
// A moment with the UTC offset it is shown in, and its RFC 3339 text form
// ("2026-12-15T07:10:11.5+02:00"; "Z" at offset zero; up to nine fractional
// digits, trailing zeros dropped).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace velkor {

struct Timestamp {
    // Seconds since 1970-01-01T00:00:00Z. The default is the zero moment,
    // 0001-01-01T00:00:00Z, which is what a missing time reads as.
    std::int64_t seconds = -62135596800;
    std::int32_t nanos = 0;         // 0 to 999,999,999
    std::int32_t offsetSeconds = 0; // east of UTC

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

[[nodiscard]] std::string formatRFC3339(const Timestamp& t);
[[nodiscard]] std::optional<Timestamp> parseRFC3339(std::string_view text);
// The wall-clock time in t's own offset, to the second: "YYYY-MM-DD HH:MM:SS" with
// dateSeparator between the date's parts.
[[nodiscard]] std::string formatDateTime(const Timestamp& t, char dateSeparator);
// The wall-clock time in t's own offset, to the minute, as the page shows it:
// "dd.MM.yyyy · HH:mm" (a middle dot between spaces).
[[nodiscard]] std::string formatDayAndMinute(const Timestamp& t);

// Civil date of a day count since 1970-01-01 and back (proleptic Gregorian).
struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};
[[nodiscard]] CivilDate civilFromDays(std::int64_t days);
[[nodiscard]] std::int64_t daysFromCivil(std::int64_t year, int month, int day);

json::Value toJson(const Timestamp& t);
bool fromJson(const json::Value& j, Timestamp& t);

} // namespace velkor
