#include "server/observe/fleet_gauges.h"

#include "server/observe/exposition.h"

namespace velkor::server {
namespace {

// Series a scrape carries at most for each family: a fleet of thousands of
// tenants still gives a bounded answer (the first by name).
constexpr std::int64_t maxMachineSeries = 6 * 2000;
constexpr std::int64_t maxJobStates = 32;

constexpr std::int64_t hour = 60 * 60;
constexpr std::int64_t day = 24 * hour;

Result<std::vector<FleetGauges::Count>> jobsByState(Session& session) {
    auto rows = session.query("SELECT status, COUNT(*) FROM jobs GROUP BY status ORDER BY status LIMIT ?", {maxJobStates});
    if (!rows) return fail(rows.error());
    std::vector<FleetGauges::Count> counts;
    for (const auto& row : *rows) counts.push_back({{row.text(0)}, row.integer(1)});
    return counts;
}

// Installations that count: neither revoked nor handed over to a newer enrolment.
Result<std::vector<FleetGauges::Count>> machines(Session& session, std::int64_t now) {
    auto rows = session.query(
        "SELECT t.name, CASE WHEN m.last_seen IS NULL THEN 0 WHEN m.last_seen >= ? THEN 1 WHEN m.last_seen >= ? THEN 2 "
        "WHEN m.last_seen >= ? THEN 3 WHEN m.last_seen >= ? THEN 4 ELSE 5 END AS seen, COUNT(*) "
        "FROM machines m JOIN tenants t ON t.id = m.tenant_id WHERE m.revoked = 0 AND m.replaced = 0 "
        "GROUP BY t.name, seen ORDER BY t.name, seen LIMIT ?",
        {now - hour, now - day, now - 7 * day, now - 30 * day, maxMachineSeries});
    if (!rows) return fail(rows.error());
    const auto& buckets = lastSeenBuckets();
    std::vector<FleetGauges::Count> counts;
    for (const auto& row : *rows) {
        const auto bucket = static_cast<std::size_t>(row.integer(1));
        if (bucket < buckets.size()) counts.push_back({{row.text(0), buckets[bucket]}, row.integer(2)});
    }
    return counts;
}

Result<std::int64_t> rolloutsPaused(Session& session) {
    auto row = session.one("SELECT COUNT(*) FROM package_rollouts r JOIN packages p ON p.id = r.package "
                           "WHERE r.paused <> 0 AND p.withdrawn = 0",
                           {});
    if (!row) return fail(row.error());
    return *row ? (*row)->integer(0) : 0;
}

void exposeCounts(std::string& out, std::string_view name, const std::vector<std::string>& labelNames,
                  const std::vector<FleetGauges::Count>& counts) {
    for (const auto& count : counts) {
        std::string labels;
        for (std::size_t i = 0; i < labelNames.size() && i < count.Labels.size(); ++i) {
            if (i > 0) labels += ",";
            labels += labelNames[i] + "=\"" + labelValue(count.Labels[i]) + "\"";
        }
        sample(out, name, labels, static_cast<double>(count.Value));
    }
}

} // namespace

const std::vector<std::string>& lastSeenBuckets() {
    static const std::vector<std::string> buckets = {"never", "1h", "1d", "7d", "30d", "older"};
    return buckets;
}

Result<FleetGauges> readFleetGauges(Database& db, std::int64_t now) {
    FleetGauges gauges;
    auto read = db.read([&](Session& session) -> Result<void> {
        auto jobs = jobsByState(session);
        if (!jobs) return fail(jobs.error());
        auto seen = machines(session, now);
        if (!seen) return fail(seen.error());
        auto paused = rolloutsPaused(session);
        if (!paused) return fail(paused.error());
        gauges = FleetGauges{.JobsByState = std::move(*jobs), .Machines = std::move(*seen), .RolloutsPaused = *paused};
        return {};
    });
    if (!read) return fail(read.error());
    return gauges;
}

Result<FleetGauges> FleetGaugeCache::get(Database& db, std::int64_t now) {
    std::lock_guard lock(mutex_);
    const auto at = std::chrono::steady_clock::now();
    if (!last_ || at - readAt_ >= keep_) {
        last_ = readFleetGauges(db, now);
        readAt_ = std::chrono::steady_clock::now();
    }
    return *last_;
}

void exposeFleet(std::string& out, const Result<FleetGauges>& gauges) {
    family(out, "velkor_fleet_gauges_up", "gauge", "1 when the database answered the reading of the gauges below, else 0.");
    sample(out, "velkor_fleet_gauges_up", "", gauges ? 1 : 0);
    if (!gauges) return;
    family(out, "velkor_jobs", "gauge", "Jobs by state.");
    exposeCounts(out, "velkor_jobs", {"state"}, gauges->JobsByState);
    family(out, "velkor_machines", "gauge",
           "Installations (neither revoked nor handed over) by tenant and by when they were last heard from: "
           "within the hour, day, 7 days, 30 days, longer ago, or never.");
    exposeCounts(out, "velkor_machines", {"tenant", "last_seen"}, gauges->Machines);
    family(out, "velkor_rollouts_paused", "gauge", "Packages whose staged rollout is paused (withdrawn ones aside).");
    sample(out, "velkor_rollouts_paused", "", static_cast<double>(gauges->RolloutsPaused));
}

} // namespace velkor::server
