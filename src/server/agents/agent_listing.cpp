#include "server/agents/agent_listing.h"

namespace velkor::server {

Result<std::vector<AgentVersionListing>> listAgentVersions(Session& session, std::int64_t now, std::int64_t trialHours) {
    auto versions = agentVersions(session);
    if (!versions) return fail(versions.error());
    auto counts = agentVersionCounts(session, now, trialHours);
    if (!counts) return fail(counts.error());
    auto pins = agentPins(session);
    if (!pins) return fail(pins.error());
    std::vector<AgentVersionListing> out;
    bool newestSeen = false;
    for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
        const auto& c = (*counts)[it->ID];
        AgentVersionListing listed{.Version = it->Version, .SHA256 = it->SHA256, .Size = it->Size,
                                   .Published = it->Published, .Ring = it->Ring, .Paused = it->Paused,
                                   .PauseReason = it->PauseReason, .Withdrawn = it->Withdrawn,
                                   .Newest = !it->Withdrawn && !newestSeen, .Machines = c.Machines,
                                   .Offered = c.Offered, .Downloaded = c.Downloaded, .Updated = c.EverUpdated,
                                   .RolledBack = c.EverRolledBack, .Overdue = c.Overdue, .Refused = c.EverRefused, .PinnedBy = {}};
        newestSeen = newestSeen || listed.Newest;
        for (const auto& pin : *pins) {
            if (pin.Version == it->Version) listed.PinnedBy.push_back(pin.Tenant);
        }
        out.push_back(std::move(listed));
    }
    return out;
}

} // namespace velkor::server
