/*
 * Converts between a Timestamp and its text by way of day counts. Formatting adds the offset to
 * the UTC seconds, splits the sum into a day count and a second of the day, and turns the days
 * into a civil date; parsing checks the text, goes the other way and subtracts the offset. The
 * display formats are cut from the RFC 3339 text by position, and the JSON pair carries that same
 * text.
 */
#include "base/time.h"

#include <charconv>
#include <cstdio>

#include "base/json.h"

namespace velkor {
namespace {

// Rounds down where / rounds towards zero, so that moments before 1970 fall on the right day: -1 /
// 86400 is 0, but floorDiv(-1, 86400) is -1, which leaves second 86399 of the day before.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n digits at text[pos]; nullopt otherwise.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
    // Short text gives nullopt here, so parseRFC3339 can ask for its groups without checking the
    // length first.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month must be 1 to 12, as it indexes the table; parseRFC3339 tests it before calling.
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

// Howard Hinnant's days/civil algorithms.
CivilDate civilFromDays(std::int64_t days) {
    // Counts from 0000-03-01 instead, so that a leap day comes last in its year. Day 0 becomes
    // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
    days += 719468;
    const std::int64_t era = floorDiv(days, 146097);
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the year that began in March, so their civil year is one higher.
    return {yoe + era * 400 + (month <= 2), month, day};
}

std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string formatRFC3339(const Timestamp& t) {
    const std::int64_t local = t.seconds + t.offsetSeconds;
    const std::int64_t days = floorDiv(local, 86400);
    const std::int64_t secs = local - days * 86400;
    const auto date = civilFromDays(days);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(date.year), date.month,
                  date.day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    std::string out = buffer;
    if (t.nanos != 0) {
        std::snprintf(buffer, sizeof buffer, ".%09d", t.nanos);
        std::string fraction = buffer;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    if (t.offsetSeconds == 0) return out + "Z";
    // The sign is printed apart from the digits: -5400 gives "-01:30".
    const int offset = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60);
    return out + buffer;
}

std::optional<Timestamp> parseRFC3339(std::string_view s) {
    const auto year = digits(s, 0, 4);
    const auto month = digits(s, 5, 2);
    const auto day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2);
    const auto minute = digits(s, 14, 2);
    const auto second = digits(s, 17, 2);
    // The separators are read only once all six groups are found; the seconds group proves that 19
    // characters exist.
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t n = 0;
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
            // Digits after the ninth are accepted but dropped, which also keeps nanos from
            // overflowing.
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" reads as 5 with n = 1, and eight more steps
        // make it 500,000,000.
        for (; n < 9; ++n) nanos *= 10;
    }
    std::int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const auto oh = digits(s, pos + 1, 2);
        const auto om = digits(s, pos + 4, 2);
        // Finding om proves that s[pos + 3] exists, so it is tested after both groups.
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The text holds local time, so the offset is subtracted: 07:10 at +02:00 is stored as 05:10
    // UTC.
    const std::int64_t local = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    return Timestamp{local - offset, nanos, offset};
}

std::string formatDateTime(const Timestamp& t, char dateSeparator) {
    // With a four-digit year the date and time fill exactly 19 characters, which the positions
    // below and in formatDayAndMinute rely on.
    std::string text = formatRFC3339(Timestamp{t.seconds, 0, t.offsetSeconds}).substr(0, 19);
    text[4] = text[7] = dateSeparator;
    text[10] = ' ';
    return text;
}

std::string formatDayAndMinute(const Timestamp& t) {
    const std::string full = formatDateTime(t, '-'); // YYYY-MM-DD HH:MM:SS
    return full.substr(8, 2) + "." + full.substr(5, 2) + "." + full.substr(0, 4) + " · " + full.substr(11, 5);
}

json::Value toJson(const Timestamp& t) { return formatRFC3339(t); }

// On failure t keeps its former value.
bool fromJson(const json::Value& j, Timestamp& t) {
    if (!j.is_string()) return false;
    auto parsed = parseRFC3339(j.get<std::string>());
    if (!parsed) return false;
    t = *parsed;
    return true;
}

} // namespace velkor
