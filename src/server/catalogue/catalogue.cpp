/*
 * Stores driver packages and works out which of them a machine is offered. For an offer,
 * catalogueFor turns the request's hardware IDs into match keys, firstMatches finds the packages
 * those keys hit, and visiblePackages narrows them by withdrawal, tenant, pause and rollout ring
 * before attachHwids adds their IDs. packageFor passes through the same visiblePackages, so a
 * download is judged by the same conditions as an offer. addPackage writes to several tables in
 * turn on the caller's session and begins no transaction itself, so undoing the earlier rows after
 * a failure is up to the caller.
 */
#include "server/catalogue/catalogue.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <span>

#include "base/text.h"
#include "server/catalogue/request_keys.h"
#include "server/catalogue/rollout.h"
#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "server/storage/many_values.h"
#include "wire/hwid_match.h"

namespace velkor::server {
namespace {

// Keys made into statement values at a time: the request's keys stay views into
// its IDs, and only this many are ever copied at once.
constexpr std::size_t keysPerBatch = 9000;

// The order matters: packageOf reads columns 0 to 8 by position, listPackages reads withdrawn as
// 9, and visiblePackages appends the ring as 10. A column added here shifts those numbers.
constexpr std::string_view packageColumns =
    "p.id, p.name, p.cls, p.version, p.importance, p.type, p.args, p.sha256, p.size, p.withdrawn";

// Packages the machine's tenant may see: open to all, or named for it.
constexpr std::string_view visible =
    "p.withdrawn = 0 AND (NOT EXISTS (SELECT 1 FROM package_tenants pt WHERE pt.package = p.id) "
    "OR EXISTS (SELECT 1 FROM package_tenants pt WHERE pt.package = p.id AND pt.tenant_id = ?))";

// HWIDs stays empty here; attachHwids fills it from its own table. The withdrawn flag at position
// 9 is left to the caller.
CatalogPkg packageOf(const Row& r) {
    return CatalogPkg{.ID = r.integer(0), .Name = r.text(1), .Class = r.text(2), .Version = r.text(3),
                      .Importance = r.text(4), .Type = r.text(5), .Args = r.text(6), .SHA256 = r.text(7),
                      .Size = r.integer(8)};
}

// Runs select + an IN list of values (a statement per chunk) + tail.
Result<std::vector<Row>> queryIn(Session& session, std::string_view select, std::string_view tail, const Params& leading,
                                 const std::vector<Value>& values) {
    // The leading values are bound ahead of the list's, so their placeholders must stand in
    // select, before the IN.
    return queryMany(session, {.Before = select, .After = tail, .Shape = Placeholders::list, .Leading = leading}, values);
}

// Fills in the hardware IDs of the packages, in the order they were given.
Result<void> attachHwids(Session& session, std::vector<CatalogPkg>& packages) {
    // byID points into the vector, so packages must not grow or be reordered until the rows are
    // handed out. Each id should occur once: its rows then come from a single chunk, already
    // sorted by position, and simple appending keeps the order in which the IDs were given.
    std::vector<Value> ids;
    std::map<std::int64_t, CatalogPkg*> byID;
    for (auto& p : packages) {
        ids.emplace_back(p.ID);
        byID[p.ID] = &p;
    }
    auto rows = queryIn(session, "SELECT package, hwid FROM package_hwids WHERE package IN ", " ORDER BY package, position",
                        {}, ids);
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) byID.at(row.integer(0))->HWIDs.push_back(row.text(1));
    return {};
}

// The packages the machine may see whose rollout has reached it.
Result<std::vector<CatalogPkg>> visiblePackages(Session& session, const Machine& machine,
                                                const std::optional<std::vector<Value>>& among) {
    // A null among means no restriction by id; a list restricts the result to those ids. The inner
    // join on package_rollouts also leaves out a package that has no rollout row.
    auto settings = rolloutSettings(session);
    if (!settings) return fail(settings.error());
    const auto select = "SELECT " + std::string(packageColumns) +
                        ", r.ring FROM packages p JOIN package_rollouts r ON r.package = p.id WHERE r.paused = 0 AND " +
                        std::string(visible);
    // The IN list has to come last: the tenant's placeholder inside visible is bound first, as the
    // leading value.
    const auto selectAmong = select + " AND p.id IN ";
    Result<std::vector<Row>> rows = among ? queryIn(session, selectAmong, "", {machine.TenantID}, *among)
                                          : session.query(select, {machine.TenantID});
    if (!rows) return fail(rows.error());
    std::vector<CatalogPkg> packages;
    for (const auto& row : *rows) {
        // The SQL settles pause, withdrawal and tenant; whether the ring has reached this
        // particular machine is decided here, row by row.
        if (ringReaches(row.integer(10), settings->RingShare, row.integer(0), machine)) packages.push_back(packageOf(row));
    }
    // Neither query has an ORDER BY, and a long id list is split over several statements, so the
    // order by id is made here.
    std::ranges::sort(packages, {}, &CatalogPkg::ID);
    if (auto attached = attachHwids(session, packages); !attached) return fail(attached.error());
    return packages;
}

using FirstMatches = std::map<std::int64_t, std::pair<std::int64_t, std::string>>;

// Each package that a key finds, with its first hardware ID (position, text) among those found.
Result<FirstMatches> firstMatches(Session& session, const std::vector<std::string_view>& keys) {
    // One package can be found by several keys, even in different batches, so the smallest
    // position seen so far is kept. If package 7 turns up at position 3 in the first batch and at
    // position 1 in the second, its entry ends as position 1 with that row's text.
    FirstMatches first;
    for (std::size_t start = 0; start < keys.size(); start += keysPerBatch) {
        // The last batch takes what remains: 20000 keys are asked for as 9000, 9000 and 2000.
        const auto batch = std::span(keys).subspan(start, std::min(keysPerBatch, keys.size() - start));
        std::vector<Value> values;
        values.reserve(batch.size());
        for (const auto key : batch) values.emplace_back(std::string(key));
        auto matched = queryIn(session, "SELECT package, position, hwid FROM package_hwids WHERE match_key IN ", "", {},
                               values);
        if (!matched) return fail(matched.error());
        for (const auto& row : *matched) {
            // try_emplace leaves an existing entry untouched, so a repeated package reaches the
            // comparison below with its earlier match still in place.
            auto [at, added] = first.try_emplace(row.integer(0), row.integer(1), row.text(2));
            if (!added && row.integer(1) < at->second.first) at->second = {row.integer(1), row.text(2)};
        }
    }
    return first;
}

} // namespace

// The checks run in order and the first that fails decides the message. Name, class and version
// are judged after trimming, but type and importance must match exactly, so " exe" with a leading
// space is refused.
Result<void> checkPackageMeta(const PackageMeta& meta) {
    const auto missing = [](const std::string& text) { return trimSpace(text).empty(); };
    if (missing(meta.Name) || missing(meta.Class) || missing(meta.Version)) {
        return refuse(errBadRequest, "a package needs a name, a class and a version");
    }
    if (meta.Type != "exe" && meta.Type != "zip") return refuse(errBadRequest, "a package's type is exe or zip");
    static const std::set<std::string, std::less<>> importances = {"", "critical", "recommended", "optional"};
    if (!importances.contains(meta.Importance)) {
        return refuse(errBadRequest, "importance is critical, recommended, optional or none");
    }
    // One ID that yields a key is enough. Others that yield none do not cause a refusal here;
    // insertHwids skips them.
    if (std::ranges::none_of(meta.HWIDs, [](const auto& id) { return !offeredHwidKey(id).empty(); })) {
        return refuse(errBadRequest, "a package fits at least one hardware ID");
    }
    return {};
}

namespace {

// Builds one flat list of values, four to a row, in the order of the INSERT's columns; Width must
// agree with that count. Positions number only the IDs that are kept: if the second of three
// yields no key, the other two get positions 0 and 1.
Result<void> insertHwids(Session& session, std::int64_t package, const std::vector<std::string>& hwids) {
    Params rows;
    std::int64_t position = 0;
    for (const auto& hwid : hwids) {
        auto key = offeredHwidKey(hwid);
        if (key.empty()) continue;
        for (Value v : {Value(package), Value(position++), Value(std::string(trimSpace(hwid))), Value(std::move(key))}) {
            rows.push_back(std::move(v));
        }
    }
    const ManyValues insert{.Before = "INSERT INTO package_hwids (package, position, hwid, match_key) VALUES ", .Width = 4};
    auto inserted = queryMany(session, insert, rows);
    if (!inserted) return fail(inserted.error());
    return {};
}

} // namespace

Result<std::int64_t> addPackage(Session& session, const PackageMeta& meta, const StoredFile& file, std::int64_t now) {
    if (auto checked = checkPackageMeta(meta); !checked) return fail(checked.error());
    std::vector<std::int64_t> tenants;
    // Tenant names are resolved before the first INSERT, so an unknown one ends the call with
    // nothing written.
    for (const auto& name : meta.Tenants) {
        auto tenant = tenantNamed(session, name);
        if (!tenant) return fail(tenant.error());
        tenants.push_back(tenant->ID);
    }
    auto row = session.one("INSERT INTO packages (name, cls, version, importance, type, args, sha256, size, created) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                           {std::string(trimSpace(meta.Name)), std::string(trimSpace(meta.Class)),
                            std::string(trimSpace(meta.Version)), meta.Importance, meta.Type, meta.Args, file.SHA256,
                            file.Size, now});
    if (!row) return fail(row.error());
    // The new id ties the remaining rows together: hardware IDs, rollout and tenant limits are
    // inserted under it, which is why the packages row goes first.
    const auto id = (*row)->integer(0);
    if (auto added = insertHwids(session, id, meta.HWIDs); !added) return fail(added.error());
    if (auto started = startRollout(session, id, meta.Everyone, now); !started) return fail(started.error());
    // The set drops repeats, so a tenant named twice gets one row. With no tenants nothing is
    // inserted, and visible reads the absence of rows as open to all.
    for (const auto tenant : std::set(tenants.begin(), tenants.end())) {
        if (auto limited = session.exec("INSERT INTO package_tenants (package, tenant_id) VALUES (?, ?)", {id, tenant});
            !limited) {
            return fail(limited.error());
        }
    }
    return id;
}

// The row is kept and merely marked, so listPackages still shows it. RETURNING tells an unknown
// id, which gives no row, from a known one; withdrawing a package a second time succeeds again.
Result<void> withdrawPackage(Session& session, std::int64_t id) {
    auto row = session.one("UPDATE packages SET withdrawn = 1 WHERE id = ? RETURNING id", {id});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, "no package " + std::to_string(id));
    return {};
}

Result<std::vector<CatalogPkg>> catalogueFor(Session& session, const Machine& machine,
                                             const std::vector<std::string>& hwids,
                                             std::map<std::int64_t, std::string>* matchedHwids) {
    // Quarantine is decided before the request is looked at, so even a request beyond the bounds
    // gets an empty offer instead of a refusal.
    if (machine.Quarantined) return std::vector<CatalogPkg>{};
    auto keys = RequestKeys::of(hwids);
    if (!keys) return fail(keys.error());
    // Two kinds of empty are kept apart: no hardware IDs in the request means whatever the machine
    // may see, while IDs that match no package give an empty offer below.
    if (hwids.empty()) return visiblePackages(session, machine, std::nullopt);
    auto firstMatch = firstMatches(session, keys->keys());
    if (!firstMatch) return fail(firstMatch.error());
    if (firstMatch->empty()) return std::vector<CatalogPkg>{};
    std::vector<Value> ids;
    for (const auto& [id, match] : *firstMatch) ids.emplace_back(id);
    auto packages = visiblePackages(session, machine, ids);
    if (packages && matchedHwids != nullptr) {
        // at() finds an entry for each package, because the packages were restricted to ids taken
        // from firstMatch. The caller's map is added to, not cleared first.
        for (const auto& p : *packages) (*matchedHwids)[p.ID] = firstMatch->at(p.ID).second;
    }
    return packages;
}

// Whatever ring the rollout has reached, or a pause: a tenant decides on a package
// before it reaches the tenant's machines.
Result<std::vector<CatalogPkg>> packagesOfTenant(Session& session, std::int64_t tenantID) {
    // Reads packages without joining package_rollouts, which is what leaves ring and pause out of
    // the answer.
    auto rows = session.query("SELECT " + std::string(packageColumns) + " FROM packages p WHERE " + std::string(visible) +
                                  " ORDER BY p.id",
                              {tenantID});
    if (!rows) return fail(rows.error());
    std::vector<CatalogPkg> packages;
    for (const auto& row : *rows) packages.push_back(packageOf(row));
    return packages;
}

// An unknown id, a withdrawn package, another tenant's package, a rollout that has not arrived and
// a quarantined machine end in the same refusal, so the answer does not tell them apart.
Result<CatalogPkg> packageFor(Session& session, const Machine& machine, std::int64_t id) {
    if (!machine.Quarantined) {
        auto found = visiblePackages(session, machine, std::vector<Value>{Value(id)});
        if (!found) return fail(found.error());
        if (!found->empty()) return std::move(found->front());
    }
    return refuse(errNotFound, "החבילה אינה זמינה למחשב זה.");
}

Result<std::vector<PackageListing>> listPackages(Session& session) {
    auto rows = session.query("SELECT " + std::string(packageColumns) + " FROM packages p ORDER BY p.id", {});
    if (!rows) return fail(rows.error());
    std::vector<CatalogPkg> packages;
    // Runs parallel to packages, index for index, because packageOf does not carry the flag over.
    std::vector<bool> withdrawn;
    for (const auto& row : *rows) {
        packages.push_back(packageOf(row));
        withdrawn.push_back(row.integer(9) != 0);
    }
    if (auto attached = attachHwids(session, packages); !attached) return fail(attached.error());
    auto limits = session.query("SELECT pt.package, t.name FROM package_tenants pt JOIN tenants t ON t.id = pt.tenant_id "
                                "ORDER BY t.name",
                                {});
    if (!limits) return fail(limits.error());
    std::vector<PackageListing> listing;
    std::map<std::int64_t, std::size_t> at;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        // The id is noted before the next line moves the package out. Index i is the same in
        // packages and listing, so it finds the entry when tenants are added.
        at[packages[i].ID] = i;
        listing.push_back({std::move(packages[i]), withdrawn[i], {}});
    }
    for (const auto& row : *limits) {
        if (auto it = at.find(row.integer(0)); it != at.end()) listing[it->second].Tenants.push_back(row.text(1));
    }
    auto stages = rollouts(session);
    if (!stages) return fail(stages.error());
    for (auto& entry : listing) {
        // A package with no rollout entry keeps the default Stage.
        if (auto it = stages->find(entry.Package.ID); it != stages->end()) entry.Stage = it->second;
    }
    return listing;
}

} // namespace velkor::server
