#include "app/update/version_order.h"

#include <algorithm>
#include <string>

namespace velkor {
namespace {

constexpr std::size_t maxParts = 4;
constexpr std::size_t maxDigits = 9; // fits a uint32_t, whatever the digits

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

Result<std::vector<std::uint32_t>> parseDottedVersion(std::string_view text) {
    const auto refused = [&] { return fail("\"" + std::string(text.substr(0, 40)) + "\" is not a dotted version"); };
    std::vector<std::uint32_t> parts;
    std::size_t at = 0;
    while (true) {
        std::size_t end = at;
        while (end < text.size() && isDigit(text[end])) ++end;
        if (end == at || end - at > maxDigits || parts.size() == maxParts) return refused();
        parts.push_back(static_cast<std::uint32_t>(std::stoul(std::string(text.substr(at, end - at)))));
        if (end == text.size()) return parts;
        if (text[end] != '.') return refused();
        at = end + 1;
    }
}

std::strong_ordering compareVersions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const auto x = i < a.size() ? a[i] : 0;
        const auto y = i < b.size() ? b[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

Result<bool> isHigherVersion(std::string_view offered, std::string_view running) {
    auto a = parseDottedVersion(offered);
    if (!a) return fail(a.error());
    auto b = parseDottedVersion(running);
    if (!b) return fail(b.error());
    return compareVersions(*a, *b) == std::strong_ordering::greater;
}

} // namespace velkor
