// A tenant's allowed publishers from the command line: the twin of the panel's
// list, kept by the same rule (checkTenantSigners, inside setAllowedSigners).

#include <ostream>

#include "base/text.h"
#include "server/cli/command_env.h"
#include "server/fleet/tenants.h"

namespace velkor::server {
namespace {

// Goes through reading, so listing changes nothing. A tenant without signers prints no lines at
// all, while an unknown name ends in tenantNamed's error.
int printSigners(const CommandEnv& env, const std::string& name) {
    return reading(env, [&](Session& session) -> Result<void> {
        auto tenant = tenantNamed(session, name);
        if (!tenant) return fail(tenant.error());
        for (const auto& signer : tenant->AllowedSigners) env.Out << terminalField(signer) << "\n";
        return {};
    });
}

} // namespace

int tenantSigners(const CommandEnv& env) {
    const auto& name = env.Args.Words[0];
    const auto given = env.Args.values("--signer");
    const bool clear = env.Args.flag("--clear");
    if (clear && !given.empty()) return failed(env, Error("tenant signers takes --signer TEXT ... or --clear, not both"));
    // Neither option means a question, answered before writingAudited is reached.
    if (!clear && given.empty()) return printSigners(env, name);
    return writingAudited(env, "tenant signers", [&](Session& session) -> Result<json::Value> {
        auto tenant = tenantNamed(session, name);
        if (!tenant) return fail(tenant.error());
        // With --clear, given is empty here, and that empty list is what clears the tenant's
        // signers. A bare command can't get this far with one, since it was turned into a listing
        // above, so forgetting the option never wipes the list.
        if (auto set = setAllowedSigners(session, tenant->ID, given); !set) return fail(set.error());
        return json::Value{{"tenant", tenant->Name}, {"signers", given}};
    });
}

} // namespace velkor::server
