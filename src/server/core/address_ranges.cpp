/*
 * Parses address ranges and tests addresses against them. Both families share one 128-bit form, so
 * parse stores a first address with a count of leading bits, and contains needs just one
 * comparison, samePrefix, for either.
 */
#include "server/core/address_ranges.h"

#include <charconv>

namespace velkor::server {
namespace {

// Whether a and b agree in their first bits bits.
bool samePrefix(const platform::IpAddress& a, const platform::IpAddress& b, int bits) {
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        // For 12 bits the first byte is compared whole, the second under 0xff << 4, cut to 0xf0.
        // Zero bits skip the loop and match everything.
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((a.Bytes[i] & mask) != (b.Bytes[i] & mask)) return false;
    }
    return true;
}

} // namespace

Result<AddressRanges> AddressRanges::parse(const std::vector<std::string>& texts) {
    AddressRanges ranges;
    for (const auto& text : texts) {
        const auto slash = text.find('/');
        const auto address = platform::parseIpAddress(std::string_view(text).substr(0, slash));
        if (!address || text.find('%') != std::string::npos) return fail("not an address or address range: " + text);
        // Written with a colon, a range is IPv6's, mapped IPv4 included.
        const bool dotted = text.find(':') == std::string::npos;
        // Stays at full length when no slash follows, making the range a single address.
        int bits = dotted ? 32 : 128;
        if (slash != std::string::npos) {
            const auto digits = std::string_view(text).substr(slash + 1);
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            // The end check refuses trailing text, as in "/8x".
            if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || bits < 0 ||
                bits > (dotted ? 32 : 128)) {
                return fail("not an address or address range: " + text);
            }
        }
        ranges.Ranges.push_back({*address, dotted ? bits + 96 : bits});
    }
    return ranges;
}

AddressRanges AddressRanges::loopback() {
    auto ranges = parse({"127.0.0.0/8", "::1"});
    // The fallback is an empty list, which matches nothing.
    return ranges ? *ranges : AddressRanges{};
}

bool AddressRanges::contains(std::string_view address) const {
    const auto peer = platform::parseIpAddress(address);
    if (!peer) return false;
    for (const auto& range : Ranges) {
        if (samePrefix(*peer, range.First, range.Bits)) return true;
    }
    return false;
}

} // namespace velkor::server
