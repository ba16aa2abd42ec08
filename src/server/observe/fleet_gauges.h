#pragma once
// The metrics read from the database at scrape time: jobs by state, machines by
// tenant and by how long ago they were last heard from, paused rollouts. A
// scrape's reading is kept for a few seconds, so that scrapers asking often (or
// many at once) cost the database one reading per interval.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/storage/database.h"

namespace velkor::server {

struct FleetGauges {
    struct Count {
        std::vector<std::string> Labels; // as the family names them
        std::int64_t Value = 0;
    };
    std::vector<Count> JobsByState;      // state
    std::vector<Count> Machines;         // tenant, last_seen
    std::int64_t RolloutsPaused = 0;
};

// The last-seen buckets' names, from the most recent: never heard from, within an
// hour, a day, a week, thirty days, longer ago.
[[nodiscard]] const std::vector<std::string>& lastSeenBuckets();

// One reading, in one read transaction; now in Unix seconds.
[[nodiscard]] Result<FleetGauges> readFleetGauges(Database& db, std::int64_t now);

class FleetGaugeCache {
public:
    explicit FleetGaugeCache(std::chrono::steady_clock::duration keep = std::chrono::seconds(5)) : keep_(keep) {}

    // The reading of the last keep, or a new one; a failed reading is kept as long.
    [[nodiscard]] Result<FleetGauges> get(Database& db, std::int64_t now);

private:
    const std::chrono::steady_clock::duration keep_;
    std::mutex mutex_; // held while reading: a second scraper waits for the first's reading
    std::optional<Result<FleetGauges>> last_;
    std::chrono::steady_clock::time_point readAt_;
};

// Appends velkor_jobs, velkor_machines, velkor_rollouts_paused and
// velkor_fleet_gauges_up (0 when the reading failed, and then nothing else).
void exposeFleet(std::string& out, const Result<FleetGauges>& gauges);

} // namespace velkor::server
