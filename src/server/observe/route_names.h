#pragma once
// The names the metrics give routes: a route's pattern, never the path a client
// sent, so that labels stay few whatever is asked for.

#include <string>
#include <vector>

#include "platform/http_server.h"
#include "server/observe/request_metrics.h"

namespace velkor::server {

inline constexpr std::string_view healthPath = "/healthz";
inline constexpr std::string_view metricsPath = "/metrics";

// Every route the server answers: the agents' protocol ("/api/jobs.php"), the
// panel's ("/panel/api/fleet", "/panel/*file"), the health check and the metrics.
[[nodiscard]] std::vector<RouteName> serverRouteNames();

// The route of serverRouteNames that answers request; "unmatched" when none does.
[[nodiscard]] std::string routeOf(const platform::ServerRequest& request);

} // namespace velkor::server
