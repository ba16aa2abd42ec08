/*
 * Ranks version texts by their dot-separated numbers rather than as text, so 1.10 is newer than
 * 1.9: compareVer has parseVer split both sides, and parseVer stops at the first piece
 * parseInteger rejects.
 */
#include "app/scan/versions.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace velkor {
namespace {

std::optional<std::int64_t> parseInteger(std::string_view piece) {
    // std::from_chars takes a minus but no plus, so one plus is stripped here. A second sign after
    // it is refused, otherwise "+-5" would read as -5.
    if (piece.starts_with('+')) {
        piece.remove_prefix(1);
        if (piece.starts_with('-') || piece.starts_with('+')) return std::nullopt;
    }
    if (piece.empty() || piece == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

} // namespace

std::vector<std::int64_t> parseVer(std::string_view text) {
    std::vector<std::int64_t> values;
    text = trimSpace(text);
    for (std::size_t start = 0;;) {
        const auto dot = text.find('.', start);
        const auto piece = trimSpace(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        const auto value = parseInteger(piece);
        if (!value) break;
        values.push_back(*value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return values;
}

int compareVer(std::string_view a, std::string_view b) {
    const auto va = parseVer(a);
    const auto vb = parseVer(b);
    if (va.empty() || vb.empty()) return 0;
    for (std::size_t i = 0; i < std::max(va.size(), vb.size()); ++i) {
        // The shorter list is padded with zeros: 1.2 against 1.2.1 compares 0 with 1 at the third
        // piece and gives -1.
        const std::int64_t x = i < va.size() ? va[i] : 0;
        const std::int64_t y = i < vb.size() ? vb[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

} // namespace velkor
