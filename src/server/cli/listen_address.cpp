#include "server/cli/listen_address.h"

#include <charconv>

namespace velkor::server {
namespace {

// One octet of a dotted quad: 1 to 3 decimal digits up to 255, without a leading
// zero, which the system's own parser would read as octal.
bool isOctet(std::string_view part) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = -1;
    const auto end = part.data() + part.size();
    return std::from_chars(part.data(), end, value).ptr == end && value >= 0 && value <= 255;
}

bool isLoopbackIPv4(std::string_view host) {
    int parts = 0;
    for (std::size_t start = 0;; ++parts) {
        const auto dot = host.find('.', start);
        const auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!isOctet(part) || (parts == 0 && part != "127")) return false;
        if (dot == std::string_view::npos) return parts == 3;
        start = dot + 1;
    }
}

} // namespace

Result<ListenAddress> parseListen(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("--listen takes HOST:PORT");
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto digits = text.substr(colon + 1);
    int port = -1;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ptr != digits.data() + digits.size() ||
        port < 0 || port > 65535 || host.empty()) {
        return fail("--listen takes HOST:PORT, PORT from 0 to 65535");
    }
    return ListenAddress{host, port};
}

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || isLoopbackIPv4(host);
}

} // namespace velkor::server
