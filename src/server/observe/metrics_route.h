#pragma once
// GET /metrics: the server's metrics in the Prometheus text format, for the peers
// in the allow list only (serve --metrics-allow; the loopback by default). Anyone
// else is answered as for a path that does not exist, and so is a request that a
// proxy forwarded (it names a client behind it), since a reverse proxy on the same
// box would otherwise hand the metrics to the whole network. The families and
// their labels are listed in docs/server.md.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/http_server.h"
#include "server/core/address_ranges.h"
#include "server/core/tallies.h"
#include "server/observe/fleet_gauges.h"
#include "server/observe/request_metrics.h"
#include "server/observe/timed_database.h"

namespace velkor::server {

struct MetricsSources {
    RequestMetrics* Requests = nullptr;
    const Tallies* Counts = nullptr;
    TimedDatabase* Db = nullptr;
    FleetGaugeCache* Fleet = nullptr;
    std::function<std::size_t()> OpenConnections;
    std::function<std::int64_t()> Now; // Unix seconds, UTC
    AddressRanges Allowed;
};

// The answer to GET /metrics; nullopt when request may not see them.
[[nodiscard]] std::optional<platform::ServerResponse> answerMetrics(const MetricsSources& sources,
                                                                    const platform::ServerRequest& request);

// The whole exposition.
[[nodiscard]] std::string metricsText(const MetricsSources& sources);

} // namespace velkor::server
