#include "wire/dotted_version.h"

#include <string>

namespace velkor {
namespace {

// Each part fits a part of a Windows file version, which the resources carry.
constexpr std::uint32_t maxPart = 65535;

std::optional<std::uint32_t> partOf(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > maxPart) return std::nullopt;
    return value;
}

} // namespace

std::optional<DottedVersion> parseDottedVersion(std::string_view text) {
    DottedVersion version;
    std::size_t count = 0;
    while (true) {
        if (count == version.Parts.size()) return std::nullopt;
        const auto dot = text.find('.');
        auto part = partOf(text.substr(0, dot));
        if (!part) return std::nullopt;
        version.Parts[count++] = *part;
        if (dot == std::string_view::npos) return version;
        text.remove_prefix(dot + 1);
    }
}

Result<bool> isHigherVersion(std::string_view offered, std::string_view running) {
    const auto a = parseDottedVersion(offered);
    if (!a) return fail("\"" + std::string(offered) + "\" is not a version");
    const auto b = parseDottedVersion(running);
    if (!b) return fail("\"" + std::string(running) + "\" is not a version");
    return *a > *b;
}

} // namespace velkor
