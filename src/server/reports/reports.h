#pragma once
// Reports: each one updates the machine's summary and its current driver rows.
// History keeps what changed in the rows over time (a row that appears, changes
// version, status or error, or disappears), not copies of whole reports, so a
// machine whose drivers stay the same adds nothing but its summary.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/fleet/machines.h"
#include "server/storage/database.h"
#include "wire/protocol.h"

namespace velkor::server {

// The report as boundedReport (report_limits.h) left it.
[[nodiscard]] Result<void> ingestReport(Session& session, const Machine& machine, const Report& report,
                                        std::int64_t now);

// The machine's current driver rows, in the order of its last report.
[[nodiscard]] Result<std::vector<Driver>> driverRowsOf(Session& session, std::int64_t machine);

// The current driver rows of the tenant's machines in service (listed and not
// revoked), by machine number, each in the order of its last report.
[[nodiscard]] Result<std::map<std::int64_t, std::vector<Driver>>> driverRowsOfTenant(Session& session,
                                                                                   std::int64_t tenantID);

// How far a catalogue package has reached, from the machines' last reports: the
// machines offered it, and the rows where it was installed or failed.
struct PackageReach {
    std::int64_t Machines = 0;
    std::int64_t Installed = 0;
    std::int64_t Failed = 0;
};

// Per package ID, over the listed machines of the tenants visible says yes to.
[[nodiscard]] Result<std::map<std::int64_t, PackageReach>> packageReach(
    Session& session, const std::function<bool(std::int64_t tenantID)>& visible);

struct RowChange {
    std::int64_t At = 0;
    std::string RowID;
    std::string Change; // "added", "changed", "removed"
    Driver Row;         // as it became; as it was, for "removed"
};

// Deletes history older than before (Unix seconds), at most historyPruneBatch
// rows at a time, so that one round never holds the writer long; returns how
// many went.
inline constexpr std::int64_t historyPruneBatch = 10000;
[[nodiscard]] Result<std::int64_t> pruneHistory(Session& session, std::int64_t before);

// The newest changes first, at most limit of them.
[[nodiscard]] Result<std::vector<RowChange>> rowHistoryOf(Session& session, std::int64_t machine, std::int64_t limit);

} // namespace velkor::server
