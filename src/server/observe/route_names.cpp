/*
 * Lists the route names for the metrics and maps a request to one of them; both functions must
 * spell a name alike, or RequestMetrics counts the request as unmatched.
 */
#include "server/observe/route_names.h"

#include "server/api/agent_api.h"
#include "server/panel/panel_api.h"

namespace velkor::server {

std::vector<RouteName> serverRouteNames() {
    std::vector<RouteName> names{{"GET", std::string(healthPath)}, {"GET", std::string(metricsPath)}};
    for (const auto& [method, operation] : agentRouteNames()) names.push_back({std::string(method), std::string(operation)});
    for (const auto& [method, route] : panelRouteNames()) names.push_back({std::string(method), "/panel/" + std::string(route)});
    return names;
}

std::string routeOf(const platform::ServerRequest& request) {
    // Returning the path itself keeps labels few, because here it equals one of two constants.
    if (request.method == "GET" && (request.path == healthPath || request.path == metricsPath)) return request.path;
    if (const auto route = panelRouteOf(request.method, request.path)) return "/panel/" + std::string(*route);
    if (const auto operation = agentRouteOf(request.method, request.path)) return std::string(*operation);
    return "unmatched";
}

} // namespace velkor::server
