#pragma once
// An HTTP(S) client for the support server: WinHTTP on Windows, libcurl on POSIX.
//
// One overall time limit covers connecting, sending, the headers and the whole
// body; the context can end the request at any point. TLS is verified against
// the machine's trusted roots, never switched off. A proxy is taken from
// HTTPS_PROXY / HTTP_PROXY (or their lower-case forms) with NO_PROXY as the
// bypass list; loopback addresses are never proxied.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkor::platform {

struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body; // none: no body at all
};

struct HttpHandlers {
    // Called once the status is known; false leaves the body unread.
    std::function<bool(int status)> wantBody = [](int) { return true; };
    // Called with each piece of the body; false stops reading (not an error).
    std::function<bool(std::string_view chunk)> onBody = [](std::string_view) { return true; };
};

// Sends the request and returns the response status; redirects are not followed. Errors (no connection, TLS,
// the time limit, the context ending) read "METHOD URL: reason".
[[nodiscard]] Result<int> httpSend(const Context& ctx, const HttpRequest& request, Clock::duration timeout,
                                   const HttpHandlers& handlers);

// The proxy to use for url, or empty for none, from the environment variables above.
[[nodiscard]] std::string proxyFor(std::string_view url);

} // namespace velkor::platform
