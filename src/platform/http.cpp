/*
 * Chooses a request's proxy from its URL and the environment, and finds headers that must not be
 * sent. The proxy choice splits the URL, then rules out loopback hosts and bypassed names before
 * the scheme picks a variable. No state is kept here between calls.
 */
#include "platform/http.h"

#include "base/text.h"
#include "platform/env.h"

namespace velkor::platform {
namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
};

UrlParts splitUrl(std::string_view url) {
    UrlParts parts;
    const auto colon = url.find("://");
    // Leaves the host empty, which proxyFor answers with no proxy.
    if (colon == std::string_view::npos) return parts;
    parts.scheme = toLowerAscii(url.substr(0, colon));
    auto rest = url.substr(colon + 3);
    // Cut first, so that an '@' or ':' in the path or query cannot shift the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // In "user:pw@Host:8080" the first colon would otherwise end the host at "user".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
        // "[::1]:443" gives "::1", the bare form isLoopback compares with.
        parts.host = std::string(rest.substr(1, rest.find(']') - 1));
    } else {
        parts.host = std::string(rest.substr(0, rest.find(':')));
    }
    parts.host = toLowerAscii(parts.host);
    return parts;
}

std::string env(std::string_view upper, std::string_view lower) {
    auto value = getEnvOr(upper, "");
    // A variable set but empty counts as unset here.
    return value.empty() ? getEnvOr(lower, "") : value;
}

bool isLoopback(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// NO_PROXY: comma-separated host names or domain suffixes; "*" bypasses all.
bool bypassed(std::string_view host, std::string_view noProxy) {
    for (std::size_t start = 0; start <= noProxy.size();) {
        // Without a further comma the entry runs to the end, and start then passes size(), ending
        // the loop.
        const auto end = std::min(noProxy.find(',', start), noProxy.size());
        auto entry = std::string(trimSpace(noProxy.substr(start, end - start)));
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        entry = toLowerAscii(entry);
        if (entry.starts_with('.')) entry.erase(0, 1);
        // The added dot lets "example.com" cover "api.example.com" but not "myexample.com".
        if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
    }
    return false;
}

} // namespace

std::string proxyFor(std::string_view url) {
    const auto parts = splitUrl(url);
    if (parts.host.empty() || isLoopback(parts.host)) return "";
    if (bypassed(parts.host, env("NO_PROXY", "no_proxy"))) return "";
    if (parts.scheme == "https") return env("HTTPS_PROXY", "https_proxy");
    if (parts.scheme == "http") return env("HTTP_PROXY", "http_proxy");
    return "";
}

std::optional<Error> headerFault(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        // Either character alone is enough, and the first such header ends the search.
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            return Error(request.method + " " + request.url + ": header " + name + ": line break in the value");
        }
    }
    return std::nullopt;
}

} // namespace velkor::platform
