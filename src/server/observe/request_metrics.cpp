/*
 * Counts answered requests in a fixed array of slots, one for each method and route, and writes
 * them out as metrics. The constructor fills the slots and the index that finds them; after that
 * only the atomics inside a slot change, which is why count can run on many threads without a
 * lock. Requests that fit no listed route fall into catch-all slots made at the same time.
 */
#include "server/observe/request_metrics.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace velkor::server {
namespace {

// The statuses this server answers with; any other is counted as "other".
constexpr std::array<int, 18> statuses = {200, 204, 206, 304, 308, 400, 401, 403, 404,
                                          405, 408, 409, 413, 415, 429, 431, 500, 503};
// Both the constructor and slotOf use this list: each method here gets an "unmatched" slot, and
// slotOf relies on finding it.
constexpr std::array<std::string_view, 7> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
constexpr std::string_view unmatched = "unmatched";

// The position in statuses is the index into ByStatus: 200 gives 0, 503 gives 17, and an unlisted
// 418 gives 18, the extra last element.
std::size_t statusSlot(int status) {
    const auto at = std::ranges::find(statuses, status);
    return static_cast<std::size_t>(at - statuses.begin()); // statuses.size(): other
}

std::string keyOf(std::string_view method, std::string_view route) {
    std::string key;
    key.reserve(method.size() + route.size() + 1);
    key.append(method).append(" ").append(route);
    return key;
}

} // namespace

// Holds atomics, which can be neither copied nor moved, so the slots live in an array allocated
// once at its full size and not in a vector that grows.
struct RequestMetrics::Slot {
    RouteName Name;
    std::array<std::atomic<std::uint64_t>, statuses.size() + 1> ByStatus{};
    Histogram Latency;
};

RequestMetrics::RequestMetrics(const std::vector<RouteName>& routes) {
    std::vector<RouteName> all = routes;
    for (const auto method : methods) all.push_back({std::string(method), std::string(unmatched)});
    all.push_back({"OTHER", std::string(unmatched)});
    slots_ = std::make_unique<Slot[]>(all.size());
    for (auto& name : all) {
        // The first entry of a repeated name keeps its slot and size_ stays put, so a duplicate
        // only leaves a spare slot at the end, which expose never reaches.
        if (!index_.emplace(keyOf(name.Method, name.Route), size_).second) continue; // listed twice
        slots_[size_++].Name = std::move(name);
    }
}

// Defaulted here and not in the header, where Slot is still incomplete and unique_ptr could not
// delete it.
RequestMetrics::~RequestMetrics() = default;

RequestMetrics::Slot& RequestMetrics::slotOf(std::string_view method, std::string_view route) {
    if (const auto at = index_.find(keyOf(method, route)); at != index_.end()) return slots_[at->second];
    const bool usual = std::ranges::find(methods, method) != methods.end();
    // at finds its key for any input, as the constructor added all of these. POST on a route
    // listed only for GET goes to "POST unmatched", and PROPFIND to "OTHER unmatched".
    return slots_[index_.at(keyOf(usual ? method : "OTHER", unmatched))];
}

void RequestMetrics::count(std::string_view method, std::string_view route, int status,
                           std::chrono::steady_clock::duration taken) {
    auto& slot = slotOf(method, route);
    // Relaxed order is enough, since no other data is published through the counter; a scrape in
    // between may see the status counted and the latency not yet.
    slot.ByStatus[statusSlot(status)].fetch_add(1, std::memory_order_relaxed);
    slot.Latency.observe(taken);
}

void RequestMetrics::expose(std::string& out) const {
    constexpr std::string_view total = "velkor_http_requests_total";
    family(out, total, "counter", "Requests answered, by route pattern, method and status.");
    for (std::size_t i = 0; i < size_; ++i) {
        const auto& slot = slots_[i];
        const auto labels = "method=\"" + labelValue(slot.Name.Method) + "\",route=\"" + labelValue(slot.Name.Route) + "\"";
        for (std::size_t s = 0; s < slot.ByStatus.size(); ++s) {
            const auto n = slot.ByStatus[s].load(std::memory_order_relaxed);
            if (n == 0) continue;
            const auto status = s < statuses.size() ? std::to_string(statuses[s]) : std::string("other");
            sample(out, total, labels + ",status=\"" + status + "\"", static_cast<double>(n));
        }
    }
    constexpr std::string_view duration = "velkor_http_request_duration_seconds";
    family(out, duration, "histogram", "Time from a request's arrival at its handler to its answer, by route pattern.");
    for (std::size_t i = 0; i < size_; ++i) {
        const auto& slot = slots_[i];
        if (slot.Latency.count() == 0) continue;
        slot.Latency.expose(out, duration,
                            "method=\"" + labelValue(slot.Name.Method) + "\",route=\"" + labelValue(slot.Name.Route) + "\"");
    }
}

} // namespace velkor::server
