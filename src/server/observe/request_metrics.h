#pragma once
// Requests answered, by route and status, with their latency: counted on every
// request with atomics only, into slots fixed when the server starts, so that
// neither a lock nor a label made of a raw path is ever on the agents' way.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/observe/exposition.h"

namespace velkor::server {

struct RouteName {
    std::string Method;
    std::string Route; // the route's pattern ("/api/jobs.php"), never a raw path
};

class RequestMetrics {
public:
    // routes: every route the server answers; anything else is counted under
    // route "unmatched" with its method ("OTHER" beyond the usual ones).
    explicit RequestMetrics(const std::vector<RouteName>& routes);
    ~RequestMetrics();
    RequestMetrics(const RequestMetrics&) = delete;
    RequestMetrics& operator=(const RequestMetrics&) = delete;

    void count(std::string_view method, std::string_view route, int status, std::chrono::steady_clock::duration taken);

    // Appends velkor_http_requests_total and velkor_http_request_duration_seconds,
    // with the routes that have been asked for.
    void expose(std::string& out) const;

private:
    struct Slot;
    [[nodiscard]] Slot& slotOf(std::string_view method, std::string_view route);

    std::unique_ptr<Slot[]> slots_;
    std::size_t size_ = 0;
    std::unordered_map<std::string, std::size_t> index_; // "METHOD route"; read-only once made
};

} // namespace velkor::server
