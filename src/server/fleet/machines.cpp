/*
 * Keeps one row per enrolment and decides, from silence, host names and quarantine, which rows of
 * a machine ID are listed. enrol resolves the key to a tenant, adds a row that points to its
 * predecessor, and either replaces that predecessor or leaves both listed. Later, authenticate
 * loads a row by its token, and noteSeen uses it to bring back a replaced installation that still
 * speaks. handOverSilent completes the replacements that enrolment had to put off. These steps
 * share state only through the database, chiefly the supersedes, replaced, clone and revoked
 * columns.
 */
#include "server/fleet/machines.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/text.h"
#include "server/core/refusal.h"
#include "server/core/secrets.h"
#include "server/fleet/tenants.h"

namespace velkor::server {
namespace {

constexpr std::size_t tokenBytes = 32;
constexpr std::size_t maxMachineID = 128;
constexpr std::size_t maxHostname = 255;
// A second process of the same PC (the agent beside the window) may still use
// the token it enrolled with this long after the other one replaced it.
constexpr std::int64_t sameHostGrace = 60 * 60;
// Sightings closer together than this are not written for read-only requests.
constexpr std::int64_t sightingStep = 5 * 60;
// An installation heard from this recently is live: its agent runs hourly, so
// this is two missed runs.
constexpr std::int64_t liveFor = 3 * 60 * 60;

// machineOf reads these by position, so a column added or moved here must be matched by its index
// there: m.computer is column 14, for example.
constexpr std::string_view machineColumns =
    "m.id, m.tenant_id, t.name, m.machine_id, m.hostname, m.quarantined, m.revoked, m.replaced, m.clone, m.enrolled, "
    "m.supersedes, m.last_seen, m.last_address, m.app_version, m.computer, m.last_scan, m.updates, m.critical, "
    "m.reboot_required, m.wu_error, m.last_event, m.last_report, m.pilot, m.readmitted, m.report_window, "
    "m.window_reports";

std::string selectMachines(std::string_view where) {
    return "SELECT " + std::string(machineColumns) + " FROM machines m JOIN tenants t ON t.id = m.tenant_id " +
           std::string(where);
}

Machine machineOf(const Row& r) {
    Machine m{.Number = r.integer(0), .TenantID = r.integer(1), .Tenant = r.text(2), .MachineID = r.text(3),
                   .Hostname = r.text(4), .Quarantined = r.integer(5) != 0, .Revoked = r.integer(6) != 0,
                   .Replaced = r.integer(7) != 0, .Clone = r.integer(8) != 0, .Enrolled = r.integer(9),
                   .Supersedes = r.integer(10), .LastSeen = r.integer(11), .LastAddress = r.text(12),
                   .AppVersion = r.text(13), .LastScan = r.text(15), .Updates = r.integer(16),
                   .Critical = r.integer(17), .RebootRequired = r.integer(18) != 0, .WUError = r.text(19),
                   .LastEvent = r.text(20), .LastReport = r.integer(21), .Pilot = r.integer(22) != 0,
                   .Readmitted = r.integer(23) != 0, .ReportWindow = r.integer(24), .WindowReports = r.integer(25)};
    (void)json::unmarshal(r.text(14), m.Computer); // empty before the first report
    return m;
}

Result<std::vector<Machine>> machinesWhere(Session& session, std::string_view where, const Params& params) {
    auto rows = session.query(selectMachines(where), params);
    if (!rows) return fail(rows.error());
    std::vector<Machine> machines;
    machines.reserve(rows->size());
    for (const auto& row : *rows) machines.push_back(machineOf(row));
    return machines;
}

bool printable(std::string_view text) {
    return std::ranges::none_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

struct Earlier {
    std::int64_t Number = 0;
    std::string Hostname;
    std::int64_t LastSeen = 0;
    bool Quarantined = false;
};

// The installation an enrolment may replace: the newest listed one of the machine ID.
Result<std::optional<Earlier>> predecessor(Session& session, std::int64_t tenant, std::string_view machineID) {
    // Must run before the newcomer's own row is inserted, or it would find that row. COALESCE
    // gives a row without a sighting the time 0, which counts as long silent.
    auto row = session.one("SELECT id, hostname, COALESCE(last_seen, 0), quarantined FROM machines "
                           "WHERE tenant_id = ? AND machine_id = ? AND replaced = 0 AND revoked = 0 "
                           "ORDER BY id DESC LIMIT 1",
                           {tenant, std::string(machineID)});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Earlier>{};
    const Row& r = **row;
    return std::optional<Earlier>{Earlier{r.integer(0), r.text(1), r.integer(2), r.integer(3) != 0}};
}

// A revoked installation keeps its machine ID out until an admin readmits it:
// otherwise the PC revoked for cause is back within the hour with the key every
// personalised setup of its tenant carries.
Result<void> refuseBarred(Session& session, std::int64_t tenant, std::string_view machineID) {
    auto row = session.one("SELECT id FROM machines WHERE tenant_id = ? AND machine_id = ? AND revoked = 1 "
                           "AND readmitted = 0 LIMIT 1",
                           {tenant, std::string(machineID)});
    if (!row) return fail(row.error());
    if (!*row) return {};
    return refuse(errForbidden, "המחשב הזה נחסם בשרת התמיכה. פנו לתמיכה כדי שיאשרו אותו מחדש.");
}

// Only queued jobs move; those in another status stay with the earlier row.
Result<void> replace(Session& session, std::int64_t earlier, std::int64_t later) {
    if (auto hidden = session.exec("UPDATE machines SET replaced = 1 WHERE id = ?", {earlier}); !hidden) return hidden;
    return session.exec("UPDATE jobs SET machine = ? WHERE machine = ? AND status = 'queued'", {later, earlier});
}

// Replaced rows are left out, so a row that returns must have replaced cleared before this runs.
Result<void> flagClones(Session& session, std::int64_t tenant, std::string_view machineID) {
    return session.exec("UPDATE machines SET clone = 1 WHERE tenant_id = ? AND machine_id = ? AND replaced = 0",
                        {tenant, std::string(machineID)});
}

// A newcomer takes the earlier installation's place only when that one has gone
// quiet, and never an approved one's with a quarantine key: either would let
// anyone who knows a machine ID hide the PC and take its jobs.
bool mayReplace(const Earlier& earlier, bool quarantined, std::int64_t now) {
    // With now at 20000, an installation last seen at 9200 (10800 seconds ago) may be replaced and
    // one seen at 9201 may not. A quarantined newcomer can still take over from one that is itself
    // quarantined.
    return now - earlier.LastSeen >= liveFor && (!quarantined || earlier.Quarantined);
}

Result<void> placeNewcomer(Session& session, const Earlier& earlier, std::int64_t newcomer, std::int64_t tenant,
                           std::string_view machineID, std::string_view hostname, bool quarantined, std::int64_t now) {
    if (mayReplace(earlier, quarantined, now)) return replace(session, earlier.Number, newcomer);
    // Both are listed; another host name says at once that they are two PCs, and
    // otherwise noteSeen or the round decides (handOverSilent).
    if (earlier.Hostname != hostname) return flagClones(session, tenant, machineID);
    return {};
}

} // namespace

// The tenant comes from the key, so the bar and the predecessor can be looked up only after
// useKey. The returned token cannot be read back later, as the row holds just its hash.
Result<std::string> enrol(Session& session, const EnrollRequest& request, std::string_view address, std::int64_t now) {
    const std::string machineID(trimSpace(request.machineId));
    if (machineID.empty() || machineID.size() > maxMachineID || !printable(machineID)) {
        return refuse(errBadRequest, "מזהה המחשב שנשלח אינו תקין. התקינו את התוכנה מחדש.");
    }
    // The cleaned and cut form is what gets stored and what the clone checks compare, so both
    // sides of a comparison have passed through the same steps.
    const std::string hostname = cutUtf8(withoutControls(trimSpace(request.hostname)), maxHostname);
    auto key = useKey(session, request.enrollKey, address, now);
    if (!key) return fail(key.error());
    if (auto barred = refuseBarred(session, key->TenantID, machineID); !barred) return fail(barred.error());
    auto earlier = predecessor(session, key->TenantID, machineID);
    if (!earlier) return fail(earlier.error());
    auto token = newSecret(tokenBytes);
    if (!token) return fail(token.error());
    // supersedes is set even when the earlier installation stays listed, because noteSeen and
    // handOverSilent find the pair through it. last_seen starts at now, so a newcomer counts as
    // live at once.
    auto row = session.one("INSERT INTO machines (tenant_id, machine_id, hostname, token_hash, key_id, quarantined, "
                           "enrolled, supersedes, last_seen, last_address) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "RETURNING id",
                           {key->TenantID, machineID, hostname, secretHash(*token), key->KeyID,
                            std::int64_t{key->Quarantine}, now, *earlier ? Value((*earlier)->Number) : Value(), now,
                            std::string(address)});
    if (!row) return fail(row.error());
    if (*earlier) {
        if (auto placed = placeNewcomer(session, **earlier, (*row)->integer(0), key->TenantID, machineID, hostname,
                                        key->Quarantine, now);
            !placed) {
            return fail(placed.error());
        }
    }
    return *token;
}

// A replaced installation still gets through, which lets noteSeen learn that it is alive. Missing,
// unknown, revoked and mismatched tokens give the same error, so the answer does not tell which it
// was.
Result<Machine> authenticate(Session& session, std::string_view machineID, std::string_view token) {
    if (token.empty()) return fail(errUnauthorized);
    auto found = machinesWhere(session, "WHERE m.token_hash = ?", {secretHash(token)});
    if (!found) return fail(found.error());
    if (found->empty()) return fail(errUnauthorized);
    auto& machine = found->front();
    if (machine.Revoked || machine.MachineID != trimSpace(machineID)) return fail(errUnauthorized);
    return std::move(machine);
}

// A replaced machine is noted at once, because its sighting may put it back in the listings.
// Otherwise a sighting 299 seconds after the last is skipped and one at 300 is written.
bool worthNoting(const Machine& machine, std::int64_t now) {
    return machine.Replaced || now - machine.LastSeen >= sightingStep;
}

Result<void> noteSeen(Session& session, const Machine& machine, std::string_view address, std::int64_t now) {
    if (auto seen = session.exec("UPDATE machines SET last_seen = ?, last_address = ? WHERE id = ?",
                                 {now, std::string(address), machine.Number});
        !seen) {
        return seen;
    }
    // A listed clone has nothing left to decide; a replaced one goes on, since it may have to be
    // listed again.
    if (machine.Clone && !machine.Replaced) return {};
    auto later = session.one("SELECT hostname, enrolled FROM machines WHERE supersedes = ? AND revoked = 0 "
                             "ORDER BY id LIMIT 1",
                             {machine.Number});
    if (!later) return fail(later.error());
    // A newcomer enrolled at 1000 with the same host name is taken for the same PC up to 4600;
    // from 4601 the old token's use shows two PCs. Another host name shows it at once.
    const bool otherPC = *later && ((*later)->text(0) != machine.Hostname || now - (*later)->integer(1) > sameHostGrace);
    if (!otherPC) return {};
    if (machine.Replaced) {
        // Has to come before flagClones, which skips replaced rows: in the other order the
        // returning machine would miss the clone mark.
        if (auto back = session.exec("UPDATE machines SET replaced = 0 WHERE id = ?", {machine.Number}); !back) return back;
    }
    return flagClones(session, machine.TenantID, machine.MachineID);
}

Result<std::int64_t> handOverSilent(Session& session, std::int64_t now) {
    // The silence and quarantine conditions mirror mayReplace and must change with it. Pairs with
    // a row flagged as a clone stay apart. Ordering by newcomer lets a chain settle in one pass:
    // if 5 gives way to 8 and 8 to 12, jobs queued for 5 move to 8 and then on to 12. At most 1000
    // pairs are handled per call; the rest wait for a later one.
    auto pairs = session.query(
        "SELECT e.id, n.id FROM machines n JOIN machines e ON e.id = n.supersedes "
        "WHERE n.replaced = 0 AND n.revoked = 0 AND n.clone = 0 AND e.replaced = 0 AND e.revoked = 0 AND e.clone = 0 "
        "AND COALESCE(e.last_seen, 0) <= ? AND (n.quarantined = 0 OR e.quarantined = 1) ORDER BY n.id LIMIT 1000",
        {now - liveFor});
    if (!pairs) return fail(pairs.error());
    for (const auto& pair : *pairs) {
        if (auto replaced = replace(session, pair.integer(0), pair.integer(1)); !replaced) return fail(replaced.error());
    }
    return static_cast<std::int64_t>(pairs->size());
}

// Revoked machines stay in the list. Ending the order with m.id keeps it fixed for machines that
// share a host name.
Result<std::vector<Machine>> listMachines(Session& session, const MachineFilter& filter) {
    if (filter.Tenant) {
        auto tenant = tenantNamed(session, *filter.Tenant);
        if (!tenant) return fail(tenant.error());
        return machinesWhere(session, "WHERE m.replaced = 0 AND m.tenant_id = ? ORDER BY t.name, m.hostname, m.id",
                             {tenant->ID});
    }
    return machinesWhere(session, "WHERE m.replaced = 0 ORDER BY t.name, m.hostname, m.id", {});
}

Result<Machine> findMachine(Session& session, std::string_view selector) {
    const auto text = trimSpace(selector);
    if (text.starts_with('#')) {
        std::int64_t number = 0;
        const auto digits = text.substr(1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ptr != digits.data() + digits.size() ||
            digits.empty()) {
            return refuse(errBadRequest, "a machine number is # followed by digits");
        }
        // A number also reaches replaced installations, which the search by machine ID leaves out.
        auto found = machinesWhere(session, "WHERE m.id = ?", {number});
        if (!found) return fail(found.error());
        if (found->empty()) return refuse(errNotFound, "no machine number " + std::string(digits));
        return std::move(found->front());
    }
    auto found = machinesWhere(session, "WHERE m.machine_id = ? AND m.replaced = 0 AND m.revoked = 0 ORDER BY m.id",
                               {std::string(text)});
    if (!found) return fail(found.error());
    // A revoked machine is still named by its ID, so that it can be shown and readmitted.
    if (found->empty()) {
        found = machinesWhere(session, "WHERE m.machine_id = ? AND m.replaced = 0 ORDER BY m.id", {std::string(text)});
        if (!found) return fail(found.error());
    }
    if (found->empty()) return refuse(errNotFound, "no machine with the ID " + std::string(text));
    // After the first search these are unrevoked rows, after the second revoked ones; either way
    // none is picked by guess. Rows 4 and 9 give "#4, #9".
    if (found->size() > 1) {
        std::string numbers;
        for (const auto& m : *found) numbers += (numbers.empty() ? "#" : ", #") + std::to_string(m.Number);
        return refuse(errBadRequest, "several machines share the ID " + std::string(text) +
                                         " (clones); name one by its number: " + numbers);
    }
    return std::move(found->front());
}

// Copying revoked into readmitted covers both cases in one statement: a revoked row gets 1 and no
// longer bars its ID, an ordinary row gets 0. RETURNING yields no row for an unknown number, which
// tells it from a database error.
Result<void> approveMachine(Session& session, std::int64_t number) {
    auto row = session.one("UPDATE machines SET quarantined = 0, readmitted = revoked WHERE id = ? RETURNING id", {number});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, "no machine number " + std::to_string(number));
    return {};
}

Result<void> setPilot(Session& session, std::int64_t number, bool pilot) {
    auto row = session.one("UPDATE machines SET pilot = ? WHERE id = ? RETURNING id", {std::int64_t{pilot}, number});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, "no machine number " + std::to_string(number));
    return {};
}

// Leaves the row listed and its queued jobs in place. From then on authenticate turns its token
// away, and refuseBarred its machine ID unless the row was readmitted.
Result<void> revokeMachine(Session& session, std::int64_t number) {
    auto row = session.one("UPDATE machines SET revoked = 1 WHERE id = ? RETURNING id", {number});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, "no machine number " + std::to_string(number));
    return {};
}

} // namespace velkor::server
