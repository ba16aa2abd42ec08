#pragma once
// What one report may carry, and how often an installation may send one.
//
// A real agent's report holds a PC's drivers and the updates Windows Update
// offers it: a few hundred rows of short texts, a few hundred KB. It reports
// once an hour, once after each job it handles, and the PC's own window reports
// after a scan or an installation. The bounds are generous against that and
// tight against a token that sends megabytes of changed rows, which would stay
// in the history and hold the one writer meanwhile.

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "server/fleet/machines.h"
#include "server/storage/database.h"
#include "wire/protocol.h"

namespace velkor::server {

inline constexpr std::size_t maxReportRows = 2000;
// The rows' stored forms together.
inline constexpr std::size_t maxReportRowBytes = 4 * 1024 * 1024;
// Reports an installation may send in an hour's window unless the server is
// told otherwise, beside one per job it was handed or reported on within the
// window.
inline constexpr std::int64_t hourlyReports = 30;
inline constexpr std::int64_t reportWindow = 60 * 60;

// The report with every text cut to its bound (a rolledBack or an updateRefused
// that names no dotted version left out), or errBadRequest when it has too
// many rows, a row ID or ref past its bound (jobs name rows by them, so they are
// never cut), or rows too large together.
[[nodiscard]] Result<Report> boundedReport(Report report);

// Counts a report against the installation's allowance (reports per window,
// beside the jobs) for the current window: errTooMany, with a text the PC's log
// shows, once it is used up.
[[nodiscard]] Result<void> countReport(Session& session, const Machine& machine, std::int64_t now,
                                       std::int64_t allowance = hourlyReports);

} // namespace velkor::server
