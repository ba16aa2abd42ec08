/*
 * Exercises timestamps, which hold an instant as seconds and nanoseconds plus the offset of the
 * zone they are shown in. Writing and reading RFC 3339 text must undo each other, the JSON form is
 * that same text, and a short day-and-minute form uses the stored offset.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velkor {
namespace {

TEST(RFC3339, FormatsLocalTimeWithOffsetAndTrimmedFraction) {
    // 2026-12-15T05:10:11Z
    const std::int64_t t = 1797311411;
    // The offset shifts the shown clock and not the instant: t is 05:10:11 UTC, and -16200
    // seconds, four and a half hours back, show it as 00:40:11. Trailing zeros of the fraction are
    // dropped, so 1000 nanoseconds print as .000001.
    const struct {
        Timestamp in;
        const char* text;
    } cases[] = {
        {{t, 0, 0}, "2026-12-15T05:10:11Z"},
        {{t, 500000000, 7200}, "2026-12-15T07:10:11.5+02:00"},
        {{t, 123456789, -16200}, "2026-12-15T00:40:11.123456789-04:30"},
        {{t, 1000, 0}, "2026-12-15T05:10:11.000001Z"},
        {{t - 5 * 3600 - 10 * 60 - 12, 0, 0}, "2026-12-14T23:59:59Z"},
        {{}, "0001-01-01T00:00:00Z"},
        {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
        {{1709164800, 0, 0}, "2024-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatRFC3339(c.in), c.text);
        EXPECT_EQ(parseRFC3339(c.text), c.in) << c.text;
    }
}

TEST(RFC3339, RejectsMalformedText) {
    // Days are checked against month and year: 2100 divides by 100 but not by 400, so it has no 29
    // February, unlike 2000 above.
    for (const char* bad : {"", "2026-12-15", "2026-12-15T05:10:11", "2026-12-15 05:10:11Z", "2026-13-15T05:10:11Z",
                            "2026-12-15T05:10:11.Z", "2026-12-15T05:10:11+0200", "2026-12-15T05:10:11Zx",
                            "２026-12-15T05:10:11Z", "2023-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
                            "2026-04-31T00:00:00Z", "2024-02-30T00:00:00Z"}) {
        EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
    }
    EXPECT_EQ(parseRFC3339("2026-12-15t05:10:11.1234567891z"), (Timestamp{1797311411, 123456789, 0}))
        << "digits past nine are dropped";
}

TEST(RFC3339, JsonFormIsTheText) {
    EXPECT_EQ(json::write(toJson(Timestamp{1797311411, 0, 3600})), "\"2026-12-15T06:10:11+01:00\"");
    Timestamp t;
    EXPECT_FALSE(fromJson(json::Value(5), t));
    EXPECT_FALSE(fromJson(json::Value("yesterday"), t));
    EXPECT_EQ(t, Timestamp{}) << "a failed read leaves the value";
}

TEST(Time, DayAndMinuteInTheStoredZone) {
    // Seconds are cut, not rounded, so .999999999 does not raise the minute. One hour west of UTC
    // midnight falls on the day before.
    const struct {
        Timestamp t;
        const char* want;
    } cases[] = {
        {{1772719620, 0, 0}, "05.03.2026 · 14:07"},
        {{1772719620, 999999999, 7200}, "05.03.2026 · 16:07"},
        {{1772668800, 0, -3600}, "04.03.2026 · 23:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDayAndMinute(c.t), c.want) << c.t.seconds << " " << c.t.offsetSeconds;
}

} // namespace
} // namespace velkor
