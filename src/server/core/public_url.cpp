/*
 * Checks a public address rule by rule and returns it without trailing slashes, or an error naming
 * the first rule it breaks. The agents' own rule on scheme and host runs early, so the later cuts
 * take "://" for granted. The authority is then split from the path, and the port from the host,
 * as views into the caller's text.
 */
#include "server/core/public_url.h"

#include <algorithm>
#include <charconv>

#include "wire/server_url.h"

namespace velkor::server {
namespace {

constexpr std::size_t maxLength = 1000;

// What follows the host in an authority ("host:443", "[2001:db8::1]:8443"): empty,
// or ":" and the port. A colon more (an IPv6 address without brackets) is kept, to
// be refused as a port.
std::string_view afterHost(std::string_view authority) {
    // Without a closing bracket, npos + 1 wraps to 0 and the whole authority comes back, so "[::1"
    // is judged as a port and refused.
    if (authority.starts_with('[')) return authority.substr(std::min(authority.find(']') + 1, authority.size()));
    const auto colon = authority.find(':');
    return colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
}

bool validPort(std::string_view port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters: "80a" parses as 80 but stops before the a. 65536
    // fits an unsigned, so the range test is what refuses it.
    return error == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

} // namespace

Result<std::string> parsePublicURL(std::string_view url) {
    const auto refused = [&](std::string_view why) { return fail("--public-url " + std::string(why)); };
    if (url.size() > maxLength) return refused("is longer than 1000 characters");
    if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c >= 0x7f; })) {
        return refused("holds a space, a control or a non-ASCII character (write a host name in its xn-- form)");
    }
    if (!allowedServerURL(url)) return refused("must be https://HOST[:PORT][/PATH] (http:// only for this machine): " + std::string(url));
    const auto rest = url.substr(url.find("://") + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return refused("must not carry a user name or password");
    if (rest.find_first_of("?#") != std::string_view::npos) return refused("must not carry a query or a fragment");
    if (const auto port = afterHost(authority); !port.empty() && !validPort(port.substr(1))) {
        return refused("has a port that is not a number from 1 to 65535 (an IPv6 address goes in brackets)");
    }
    std::string kept(url);
    while (kept.ends_with('/')) kept.pop_back();
    return kept;
}

} // namespace velkor::server
