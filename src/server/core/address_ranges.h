#pragma once
// Address ranges an operator names ("10.0.0.0/8", "2001:db8::/32", "192.0.2.7"):
// the proxies whose forwarding headers are believed, the scrapers let see metrics.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/ip_address.h"

namespace velkor::server {

class AddressRanges {
public:
    // Each text an address, or an address and a prefix length ("/N", at most 32 for
    // IPv4, 128 for IPv6). Errors name the first text refused.
    [[nodiscard]] static Result<AddressRanges> parse(const std::vector<std::string>& texts);
    // 127.0.0.0/8 and ::1.
    [[nodiscard]] static AddressRanges loopback();

    // Whether the literal address falls in a range; an IPv4 address matches an IPv4
    // range whether written plainly or IPv4-mapped. Anything that is not a literal
    // address matches nothing.
    [[nodiscard]] bool contains(std::string_view address) const;
    [[nodiscard]] bool empty() const { return Ranges.empty(); }

private:
    struct Range {
        platform::IpAddress First;
        int Bits = 0; // of the 128-bit form
    };
    std::vector<Range> Ranges;
};

} // namespace velkor::server
