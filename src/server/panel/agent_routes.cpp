// The agent's versions in the panel: the fleet's versions (of the machines this
// user may see), and for an admin the published versions' rollouts and the
// changes to them. A version reaches every tenant, so only an admin sees its
// fleet-wide counts or changes it, behind a recent code as other mass actions.

#include <map>

#include "base/json.h"
#include "server/agents/agent_listing.h"
#include "server/agents/agent_rollout.h"
#include "server/agents/agent_versions.h"
#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "server/panel/panel_call.h"

namespace velkor::server {
namespace {

// The form of a change to one version: {"version"}, and {"tenant"} for a pin.
struct AgentForm {
    std::string Version;
    std::string Tenant;
};
template <class F>
void fields(F& f, AgentForm& form) {
    f("version", form.Version);
    f("tenant", form.Tenant);
}

using Change = std::function<Result<void>(Session&, const AgentForm&, std::int64_t now)>;

ServerResponse changeAgent(const PanelCall& call, std::string_view action, const Change& change) {
    if (auto refused = requireFreshCode(call)) return *refused;
    if (!call.Signed->Account.admin()) {
        return failedJson(call, Error("רק מנהל יכול לשנות את ההפצה של הסוכן.", errForbidden));
    }
    AgentForm form;
    if (!json::unmarshal(call.Request.body, form)) return failedJson(call, Error("הבקשה אינה תקינה.", errBadRequest));
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        if (auto changed = change(session, form, call.Api.Now()); !changed) return changed;
        json::Value detail = {{"version", form.Version}};
        if (!form.Tenant.empty()) detail["tenant"] = form.Tenant;
        return audited(call, session, action, detail);
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson();
}

} // namespace

ServerResponse agentVersionsRoute(const PanelCall& call) {
    const auto& user = call.Signed->Account;
    std::map<std::string, std::int64_t> fleet;
    std::vector<AgentVersionListing> versions;
    json::Value tenants = json::Value::array();
    auto read = call.Api.Db->read([&](Session& session) -> Result<void> {
        auto machines = listMachines(session, {});
        if (!machines) return fail(machines.error());
        for (const auto& m : *machines) {
            if (user.mayManage(m.TenantID) && !m.Revoked) ++fleet[m.AppVersion];
        }
        if (!user.admin()) return {};
        auto listed = listAgentVersions(session, call.Api.Now(), call.Api.AgentTrialHours);
        if (!listed) return fail(listed.error());
        versions = std::move(*listed);
        auto all = listTenants(session);
        if (!all) return fail(all.error());
        for (const auto& t : *all) tenants.push_back(t.Name);
        return {};
    });
    if (!read) return failedJson(call, read.error());
    json::Value chart = json::Value::array();
    for (const auto& [version, count] : fleet) chart.push_back({{"version", version}, {"machines", count}});
    return okJson({{"fleet", chart},
                   {"versions", json::encode(versions, json::emptyAsArray)},
                   {"tenants", tenants},
                   {"trialHours", call.Api.AgentTrialHours},
                   {"mayChange", user.admin()}});
}

ServerResponse promoteAgentRoute(const PanelCall& call) {
    return changeAgent(call, "agent promote", [](Session& s, const AgentForm& f, std::int64_t now) {
        return promoteAgentVersion(s, f.Version, now);
    });
}

ServerResponse pauseAgentRoute(const PanelCall& call) {
    const auto reason = "נעצרה בידי " + call.Signed->Account.Name + ".";
    return changeAgent(call, "agent pause", [&](Session& s, const AgentForm& f, std::int64_t now) {
        return pauseAgentVersion(s, f.Version, reason, now);
    });
}

ServerResponse resumeAgentRoute(const PanelCall& call) {
    return changeAgent(call, "agent resume", [](Session& s, const AgentForm& f, std::int64_t now) {
        return resumeAgentVersion(s, f.Version, now);
    });
}

ServerResponse withdrawAgentRoute(const PanelCall& call) {
    return changeAgent(call, "agent withdraw", [](Session& s, const AgentForm& f, std::int64_t) {
        return withdrawAgentVersion(s, f.Version);
    });
}

ServerResponse pinAgentRoute(const PanelCall& call) {
    return changeAgent(call, "agent pin", [](Session& s, const AgentForm& f, std::int64_t now) {
        return pinAgentVersion(s, f.Tenant, f.Version, now);
    });
}

ServerResponse unpinAgentRoute(const PanelCall& call) {
    return changeAgent(call, "agent unpin", [](Session& s, const AgentForm& f, std::int64_t) {
        return unpinAgentVersion(s, f.Tenant);
    });
}

} // namespace velkor::server
