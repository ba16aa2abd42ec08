#include "server/core/forwarded_client.h"

#include <string_view>
#include <vector>

#include "base/text.h"

namespace velkor::server {
namespace {

// Trusted hops walked at most: real chains have one to three; a longer one was
// written by someone who controls a trusted proxy, or is a loop.
constexpr int maxTrustedHops = 16;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Every X-Forwarded-For header's hops, last one first. Only as many as the walk
// needs are kept: the list's left end is the client's to write, and may be huge.
std::vector<std::string_view> hopsFromTheRight(const platform::ServerRequest& request) {
    std::vector<std::string_view> hops;
    for (auto header = request.headers.rbegin(); header != request.headers.rend() && hops.size() <= maxTrustedHops;
         ++header) {
        if (!equalFoldAscii(header->first, "X-Forwarded-For")) continue;
        std::string_view rest = header->second;
        while (hops.size() <= maxTrustedHops) {
            const auto comma = rest.rfind(',');
            hops.push_back(trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1)));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
    }
    return hops;
}

bool saysHttps(const platform::ServerRequest& request) {
    const auto proto = request.header("X-Forwarded-Proto");
    return proto && equalFoldAscii(trimmed(*proto), "https");
}

} // namespace

ForwardedClient forwardedClient(const platform::ServerRequest& request, const AddressRanges& proxies) {
    if (!proxies.contains(request.remoteAddress)) return {.Address = request.remoteAddress};
    ForwardedClient client{.Address = request.remoteAddress, .Https = saysHttps(request)};
    const auto hops = hopsFromTheRight(request);
    std::string_view found;
    for (std::size_t walked = 0; walked < hops.size(); ++walked) {
        const auto hop = hops[walked];
        if (hop.find('%') != std::string_view::npos || !platform::parseIpAddress(hop)) return client;
        found = hop;
        if (!proxies.contains(hop)) break;
        if (walked + 1 > maxTrustedHops) return client;
    }
    if (!found.empty()) client.Address = std::string(found);
    return client;
}

} // namespace velkor::server
