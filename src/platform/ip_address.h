#pragma once
// Literal IP addresses as the OS reads them (POSIX only): what a peer's address or an
// operator's address range names, without a name lookup.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::platform {

// An IPv6 address, or an IPv4 one as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// that a peer seen on a dual-stack socket and the same peer seen on an IPv4 one are
// one address.
struct IpAddress {
    std::array<std::uint8_t, 16> Bytes{};
    bool V4 = false; // written in dotted decimal, or mapped from such

    bool operator==(const IpAddress&) const = default;
};

// "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"; an IPv6 zone ("fe80::1%eth0") is
// dropped. Nothing else: no brackets, no port, no name.
[[nodiscard]] std::optional<IpAddress> parseIpAddress(std::string_view text);

} // namespace velkor::platform
