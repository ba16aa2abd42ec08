#pragma once
// Renaming and removing tenants, and removing machines, with everything that
// hangs on them.
//
// A removed machine's row goes, and with it its token (no request authenticates
// with it again), its driver rows and history, its jobs, and what the rollout
// counted of it. A removed revoked machine no longer bars its machine ID: keep
// (revoke) a machine whose ID must stay barred.
//
// A removed tenant takes its enrolment keys (no PC enrols with them again; its
// bootstrap key with them), its approval decisions and its place in the
// technicians' scopes (a technician left with no tenant sees none). A package
// offered to it alone is withdrawn, since without the tenant it would be offered
// to everyone; a package offered to it and others stays offered to the others.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/storage/database.h"

namespace velkor::server {

// errNotFound for an unknown old name; errBadRequest for a new name addTenant
// would refuse, or one already taken.
[[nodiscard]] Result<void> renameTenant(Session& session, std::string_view from, std::string_view to);

struct TenantRemoval {
    std::string Tenant;
    std::int64_t Machines = 0; // installations removed with it
    std::int64_t Keys = 0;
    std::vector<std::int64_t> Withdrawn; // packages that were offered to it alone
};

// errNotFound for an unknown name; errBadRequest while it has machines (any
// installation, revoked or replaced ones too) unless withMachines, which removes
// them first.
[[nodiscard]] Result<TenantRemoval> removeTenant(Session& session, std::string_view name, bool withMachines);

// Removes installation number; errNotFound when there is none.
[[nodiscard]] Result<void> removeMachine(Session& session, std::int64_t number);

} // namespace velkor::server
