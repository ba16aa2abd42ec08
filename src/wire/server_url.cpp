#include "wire/server_url.h"

#include <charconv>

#include "base/text.h"

namespace velkor {
namespace {

// The host of an authority ("user@host:port"): the userinfo and the port dropped,
// an IPv6 literal without its brackets.
std::string_view hostOf(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

// Four decimal parts of 0 to 255 without leading zeros, the first 127.
bool loopbackIPv4(std::string_view host) {
    for (int part = 0; part < 4; ++part) {
        const auto dot = host.find('.');
        const auto digits = host.substr(0, dot);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 255) return false;
        if (digits.size() > 1 && digits.front() == '0') return false; // some clients read that as octal
        if (part == 0 && value != 127) return false;
        if ((dot == std::string_view::npos) != (part == 3)) return false;
        if (dot != std::string_view::npos) host.remove_prefix(dot + 1);
    }
    return true;
}

bool loopbackHost(std::string_view host) {
    return equalFoldAscii(host, "localhost") || host == "::1" || loopbackIPv4(host);
}

} // namespace

bool allowedServerURL(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    const auto name = url.substr(0, scheme);
    const auto rest = url.substr(scheme + 3);
    const auto host = hostOf(rest.substr(0, rest.find_first_of("/?#")));
    if (host.empty()) return false;
    if (equalFoldAscii(name, "https")) return true;
    return equalFoldAscii(name, "http") && loopbackHost(host);
}

} // namespace velkor
