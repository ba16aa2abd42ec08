#pragma once
// The local page's server side: its static files and the JSON API under /api/,
// for requests that name the loopback host, the API only with the access token.

#include <functional>

#include "app/ui/workflow.h"
#include "platform/http_server.h"

namespace velkor {

// What the API does to the machine beyond the workflow; tests put fakes here.
struct ApiHooks {
    std::function<Result<void>(const Context&)> reboot;
    std::function<void(const Context&)> ensureAgentTask;

    [[nodiscard]] static ApiHooks real();
};

inline constexpr std::string_view msgConnected = "מחובר לשרת ולקור";
inline constexpr std::string_view msgSavedButNotConnected = "ההגדרות נשמרו, אך החיבור לשרת נכשל: ";

// The handler for the interface's server. Every answer carries
// "X-Frame-Options: DENY"; a Host other than "127.0.0.1:<port>" or
// "localhost:<port>" gets 403 "forbidden". "/" and the page's files need no token;
// the eight API routes need "X-Token" or the query parameter "t", count as
// activity, and answer one compact JSON line with status 200.
[[nodiscard]] platform::RequestHandler routes(App& app, ApiHooks hooks = ApiHooks::real());

// The URL as stored: trimmed, without trailing "/", "https://" added when it
// names no scheme (no "://"). The settings route then refuses what
// allowedServerURL refuses, with msgServerURLRefused, and saves nothing.
[[nodiscard]] std::string normalizeSettingsURL(std::string_view url);

} // namespace velkor
