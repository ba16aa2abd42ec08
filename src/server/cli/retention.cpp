#include "server/cli/retention.h"

#include <functional>
#include <string>

#include "server/audit/audit_log.h"
#include "server/cli/command_env.h"
#include "server/core/log.h"
#include "server/jobs/jobs.h"
#include "server/reports/reports.h"

namespace velkor::server {
namespace {

constexpr std::int64_t day = 24 * 60 * 60;
constexpr std::int64_t maxDays = 100 * 366;
// Batches deleted per kind and round at most: one round never holds the writer long.
constexpr int batchesPerRound = 10;

Result<std::int64_t> daysOf(const Arguments& args, const std::string& option, std::int64_t byDefault) {
    const auto text = args.value(option);
    if (!text) return byDefault;
    auto days = positiveNumber(option, *text);
    if (!days) return fail(days.error());
    if (*days > maxDays) return fail(option + " is at most " + std::to_string(maxDays));
    return *days;
}

// One kind of pruning: prune deletes a batch older than its argument and returns
// how many, batch the most it deletes at once.
void pruneKind(Database& db, std::string_view area, std::string_view what, std::int64_t before, std::int64_t days, std::int64_t batch,
               const std::function<Result<std::int64_t>(Session&, std::int64_t)>& prune) {
    std::int64_t pruned = 0;
    for (int round = 0; round < batchesPerRound; ++round) {
        std::int64_t gone = 0;
        auto done = db.write([&](Session& session) -> Result<void> {
            auto count = prune(session, before);
            if (!count) return fail(count.error());
            gone = *count;
            return {};
        });
        if (!done) {
            logLine(std::string(area) + ": " + done.error().text());
            break;
        }
        pruned += gone;
        if (gone < batch) break;
    }
    if (pruned > 0) {
        logLine(std::string(area) + ": " + std::to_string(pruned) + " " + std::string(what) + " older than " +
                std::to_string(days) + " days pruned");
    }
}

} // namespace

Result<Retention> retentionOf(const Arguments& args) {
    const Retention defaults;
    auto history = daysOf(args, "--history-days", defaults.HistoryDays);
    if (!history) return fail(history.error());
    auto jobs = daysOf(args, "--jobs-days", defaults.JobsDays);
    if (!jobs) return fail(jobs.error());
    auto audit = daysOf(args, "--audit-days", defaults.AuditDays);
    if (!audit) return fail(audit.error());
    return Retention{.HistoryDays = *history, .JobsDays = *jobs, .AuditDays = *audit};
}

void pruneOld(Database& db, std::int64_t now, const Retention& retention, std::string_view auditKey) {
    pruneKind(db, "history", "row changes", now - retention.HistoryDays * day, retention.HistoryDays, historyPruneBatch,
              pruneHistory);
    pruneKind(db, "jobs", "jobs", now - retention.JobsDays * day, retention.JobsDays, jobsPruneBatch, pruneJobs);
    pruneKind(db, "audit", "entries", now - retention.AuditDays * day, retention.AuditDays, auditPruneBatch,
              [&](Session& session, std::int64_t before) { return pruneAudit(session, before, now, auditKey); });
}

} // namespace velkor::server
