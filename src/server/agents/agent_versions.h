#pragma once
// The agent's own versions, as published and staged: each one a file of the
// package store with the maker's release signature, moved through the rings of
// the package rollout (catalogue/rollout.h) and paused, resumed or withdrawn as
// a package is. Versions only rise: one is published only above every version
// published before it, withdrawn ones included, so that the newest one not
// withdrawn is the one a fleet moves to. A tenant may be held on one version.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/storage/database.h"

namespace velkor::server {

struct AgentVersion {
    std::int64_t ID = 0;
    std::string Version;
    std::string SHA256;
    std::int64_t Size = 0;
    std::string Signature; // the base64 line of its FILE.sig
    std::int64_t Published = 0;
    std::int64_t Ring = 0;
    std::int64_t RingSince = 0;
    std::int64_t CountedSince = 0; // failures count from here: the publication, or the last resume
    bool Paused = false;
    std::string PauseReason;
    std::int64_t PausedAt = 0;
    bool Withdrawn = false;
};

struct NewAgentVersion {
    std::string Version;
    std::string SHA256;
    std::int64_t Size = 0;
    std::string Signature;
};

// Every published version, oldest first.
[[nodiscard]] Result<std::vector<AgentVersion>> agentVersions(Session& session);
// errNotFound for a version never published.
[[nodiscard]] Result<AgentVersion> agentVersionNamed(Session& session, std::string_view version);

// Records a checked release at ring 0, or at once for everyone; returns its ID.
// errBadRequest for a malformed version or one not above every published one.
[[nodiscard]] Result<std::int64_t> publishAgentVersion(Session& session, const NewAgentVersion& release, bool everyone,
                                                       std::int64_t now);

// By hand, as for a package; errBadRequest when the change does not apply (a
// paused or withdrawn version promoted, one that reaches everyone already, a
// resume of one not paused). A pause keeps the first reason.
[[nodiscard]] Result<void> promoteAgentVersion(Session& session, std::string_view version, std::int64_t now);
[[nodiscard]] Result<void> pauseAgentVersion(Session& session, std::string_view version, std::string reason,
                                             std::int64_t now);
[[nodiscard]] Result<void> resumeAgentVersion(Session& session, std::string_view version, std::int64_t now);
[[nodiscard]] Result<void> withdrawAgentVersion(Session& session, std::string_view version);

// The version a tenant is held on; a withdrawn one cannot be pinned.
[[nodiscard]] Result<void> pinAgentVersion(Session& session, std::string_view tenant, std::string_view version,
                                           std::int64_t now);
// errBadRequest when the tenant has no pin.
[[nodiscard]] Result<void> unpinAgentVersion(Session& session, std::string_view tenant);
[[nodiscard]] Result<std::optional<AgentVersion>> pinnedAgentVersion(Session& session, std::int64_t tenantID);

struct AgentPin {
    std::string Tenant;
    std::string Version;
};
[[nodiscard]] Result<std::vector<AgentPin>> agentPins(Session& session);

} // namespace velkor::server
