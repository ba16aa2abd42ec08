/*
 * Parses IPv4 or IPv6 text into one 16-byte form, in which an IPv4 address and its mapped IPv6
 * spelling give the same result.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace velkor::platform {

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    // The longest IPv6 text, mapped IPv4 included, is 45 characters.
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton takes no zone, so "fe80::1%eth0" is read as "fe80::1"; without a '%', find gives
    // npos and the whole text stays.
    const std::string literal(text.substr(0, text.find('%')));
    IpAddress address;
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, literal.c_str(), v4.data()) == 1) {
        address.Bytes[10] = address.Bytes[11] = 0xff;
        std::ranges::copy(v4, address.Bytes.begin() + 12);
        address.V4 = true;
        return address;
    }
    if (::inet_pton(AF_INET6, literal.c_str(), address.Bytes.data()) != 1) return std::nullopt;
    constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    address.V4 = std::equal(mapped.begin(), mapped.end(), address.Bytes.begin());
    return address;
}

} // namespace velkor::platform
