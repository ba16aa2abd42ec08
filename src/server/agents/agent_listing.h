#pragma once
// The agent versions as the command line and the panel list them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_options.h"
#include "server/agents/agent_rollout.h"
#include "server/storage/database.h"

namespace velkor::server {

struct AgentVersionListing {
    std::string Version;
    std::string SHA256;
    std::int64_t Size = 0;
    std::int64_t Published = 0;
    std::int64_t Ring = 0;
    bool Paused = false;
    std::string PauseReason;
    bool Withdrawn = false;
    bool Newest = false; // the newest not withdrawn: the one the fleet moves to
    std::int64_t Machines = 0;
    std::int64_t Offered = 0;
    std::int64_t Downloaded = 0;
    std::int64_t Updated = 0;
    std::int64_t RolledBack = 0;
    std::int64_t Overdue = 0;
    std::int64_t Refused = 0;
    std::vector<std::string> PinnedBy; // tenants held on it
};
template <class F>
void fields(F& f, AgentVersionListing& v) {
    f("version", v.Version);
    f("sha256", v.SHA256);
    f("size", v.Size);
    f("published", v.Published);
    f("ring", v.Ring);
    f("paused", v.Paused);
    f("pauseReason", v.PauseReason);
    f("withdrawn", v.Withdrawn);
    f("newest", v.Newest);
    f("machines", v.Machines);
    f("offered", v.Offered);
    f("downloaded", v.Downloaded);
    f("updated", v.Updated);
    f("rolledBack", v.RolledBack);
    f("overdue", v.Overdue);
    f("refused", v.Refused);
    f("pinnedBy", v.PinnedBy, json::emptyAsArray);
}

// Every published version, newest first.
[[nodiscard]] Result<std::vector<AgentVersionListing>> listAgentVersions(Session& session, std::int64_t now,
                                                                         std::int64_t trialHours);

} // namespace velkor::server
