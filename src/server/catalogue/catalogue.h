#pragma once
// The catalogue: driver packages, the hardware IDs they fit and the tenants that
// may see them. A machine is offered the packages that match its hardware IDs by
// the client's own rule (wire/hwid_match.h), are not withdrawn, and are open to
// every tenant or named for its own, and whose rollout has reached the machine
// and is not paused (rollout.h); a quarantined machine is offered none.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/catalogue/package_store.h"
#include "server/catalogue/rollout.h"
#include "server/fleet/machines.h"
#include "server/storage/database.h"
#include "wire/records.h"

namespace velkor::server {

struct PackageMeta {
    std::string Name;
    std::string Class;
    std::string Version;
    std::string Type; // "exe" or "zip"
    std::string Args;
    std::string Importance; // "critical", "recommended", "optional" or empty
    std::vector<std::string> HWIDs;
    std::vector<std::string> Tenants; // none: every tenant
    bool Everyone = false;            // skips the rollout's rings (rollout.h): offered at once
};

// Refuses (errBadRequest) incomplete metadata: a name, a class, a version, the
// type, a known importance and at least one hardware ID. Tenants are not looked up.
[[nodiscard]] Result<void> checkPackageMeta(const PackageMeta& meta);

// Records a package whose file is already in the store; returns its id. Refuses
// (errBadRequest) incomplete metadata and unknown tenants.
[[nodiscard]] Result<std::int64_t> addPackage(Session& session, const PackageMeta& meta, const StoredFile& file,
                                              std::int64_t now);

[[nodiscard]] Result<void> withdrawPackage(Session& session, std::int64_t id);

// What the machine is offered for these hardware IDs; none given: every package
// it may see. By id. Refuses (errBadRequest) a request past the bounds of
// request_keys.h, before any of its keys is made. matchedHwids, when given, gets each offered package's first
// hardware ID that the machine's matched.
[[nodiscard]] Result<std::vector<CatalogPkg>> catalogueFor(Session& session, const Machine& machine,
                                                           const std::vector<std::string>& hwids,
                                                           std::map<std::int64_t, std::string>* matchedHwids = nullptr);

// Every package open to the tenant and not withdrawn, whatever its rollout, by id
// (without its hardware IDs).
[[nodiscard]] Result<std::vector<CatalogPkg>> packagesOfTenant(Session& session, std::int64_t tenantID);

// The package, when the machine may download it; errNotFound otherwise.
[[nodiscard]] Result<CatalogPkg> packageFor(Session& session, const Machine& machine, std::int64_t id);

struct PackageListing {
    CatalogPkg Package;
    bool Withdrawn = false;
    std::vector<std::string> Tenants;
    Rollout Stage;
};

[[nodiscard]] Result<std::vector<PackageListing>> listPackages(Session& session);

} // namespace velkor::server
