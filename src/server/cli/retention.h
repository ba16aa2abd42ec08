#pragma once
// How long the server keeps what grows with use, and the round's pruning of it:
// the driver history, the jobs and the audit log, each by its own age in days.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "server/cli/arguments.h"
#include "server/storage/database.h"

namespace velkor::server {

struct Retention {
    std::int64_t HistoryDays = 400;
    std::int64_t JobsDays = 400;
    // The audit log is the record of who did what, read when an incident comes to
    // light, often long after; it holds one small row per person's action, so three
    // years cost little and still bound its growth.
    std::int64_t AuditDays = 1096;
};

// The days --history-days, --jobs-days and --audit-days give, each a whole number
// from 1 to 100 years' worth; the defaults above for those not given.
[[nodiscard]] Result<Retention> retentionOf(const Arguments& args);

// Deletes what is older than its days, in bounded batches and a bounded number of
// them, so that a backlog goes over several rounds; logs what it pruned and what
// failed. auditKey keys the anchor the audit log keeps of its pruned entries.
void pruneOld(Database& db, std::int64_t now, const Retention& retention, std::string_view auditKey);

} // namespace velkor::server
