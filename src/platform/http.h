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
    // Called with each piece of the body as it arrives; false stops reading (not an error).
    std::function<bool(std::string_view chunk)> onBody = [](std::string_view) { return true; };
};

struct HttpResponse {
    int status = 0;
    // What ended the body early once the status had arrived (connection lost, the
    // time limit, the context): the pieces before it were handed over. The caller
    // decides whether a cut-short body counts as a failure.
    std::optional<Error> bodyError;
};

// Sends the request; redirects are not followed. Errors before the status arrives
// (no connection, TLS, the time limit, the context ending, a header value with a
// line break) fail the call; every error text reads "METHOD URL: reason".
[[nodiscard]] Result<HttpResponse> httpSend(const Context& ctx, const HttpRequest& request, Clock::duration timeout,
                                            const HttpHandlers& handlers);

// Why the request must not be sent, or nullopt: a header name or value holding a
// line break would smuggle further header lines into the request.
[[nodiscard]] std::optional<Error> headerFault(const HttpRequest& request);

// The proxy to use for url, or empty for none, from the environment variables above.
[[nodiscard]] std::string proxyFor(std::string_view url);

} // namespace velkor::platform
