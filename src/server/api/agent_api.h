#pragma once
// The protocol the agents speak (the table in wire/protocol.h), over any path
// prefix: the client appends its paths to a base URL that may have one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_server.h"
#include "server/api/enrol_limiter.h"
#include "server/catalogue/package_store.h"
#include "server/core/tallies.h"
#include "server/storage/database.h"

namespace velkor::server {

struct AgentApi {
    Database* Db = nullptr;
    const PackageStore* Store = nullptr;
    std::string Secret;                  // the server's, for the bootstrap key
    std::function<std::int64_t()> Now;   // Unix seconds, UTC
    EnrolLimiter* Limiter = nullptr;     // turns floods of refused enrolments away; none: no limit
    std::int64_t ReportsPerHour = 30;    // per installation, beside one per job (reports/report_limits.h)
    Tallies* Counts = nullptr;           // enrolments and reports, for the metrics; none: not counted
    std::int64_t AgentTrialHours = 6;    // an agent update's trial (agents/agent_rollout.h)
};

// The answer to an agent's request; nullopt when the path is none of the protocol's.
[[nodiscard]] std::optional<platform::ServerResponse> answerAgent(const AgentApi& api,
                                                                  const platform::ServerRequest& request);

// Whether one of the protocol's routes reads a body on this method and path
// (ServerLimits::takesBody).
[[nodiscard]] bool agentTakesBody(std::string_view method, std::string_view path);

// The operation ("/api/jobs.php") of the protocol's route that answers this method
// and path, for the metrics' labels; nullopt when none does.
[[nodiscard]] std::optional<std::string_view> agentRouteOf(std::string_view method, std::string_view path);
// Every route of the protocol: its method and operation.
[[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> agentRouteNames();

} // namespace velkor::server
