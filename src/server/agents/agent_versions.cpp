#include "server/agents/agent_versions.h"

#include "server/catalogue/rollout.h"
#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "wire/dotted_version.h"

namespace velkor::server {
namespace {

constexpr std::string_view selectVersions =
    "SELECT id, version, sha256, size, signature, published, ring, ring_since, counted_since, paused, pause_reason, "
    "paused_at, withdrawn FROM agent_versions";

AgentVersion versionOf(const Row& r) {
    return AgentVersion{.ID = r.integer(0), .Version = r.text(1), .SHA256 = r.text(2), .Size = r.integer(3),
                        .Signature = r.text(4), .Published = r.integer(5), .Ring = r.integer(6),
                        .RingSince = r.integer(7), .CountedSince = r.integer(8), .Paused = r.integer(9) != 0,
                        .PauseReason = r.text(10), .PausedAt = r.integer(11), .Withdrawn = r.integer(12) != 0};
}

std::string noVersion(std::string_view version) {
    return "הגרסה " + std::string(version) + " של הסוכן לא פורסמה.";
}

// Every published version must stay below a new one, withdrawn ones too: a
// version number means one file, and machines that took it keep it.
Result<void> checkAboveAll(Session& session, const DottedVersion& wanted, std::string_view text) {
    auto all = agentVersions(session);
    if (!all) return fail(all.error());
    for (const auto& v : *all) {
        const auto published = parseDottedVersion(v.Version);
        if (published && wanted <= *published) {
            return refuse(errBadRequest, "הגרסה " + std::string(text) + " אינה גבוהה מהגרסה " + v.Version +
                                             " שכבר פורסמה.");
        }
    }
    return {};
}

} // namespace

Result<std::vector<AgentVersion>> agentVersions(Session& session) {
    auto rows = session.query(std::string(selectVersions) + " ORDER BY id", {});
    if (!rows) return fail(rows.error());
    std::vector<AgentVersion> out;
    for (const auto& row : *rows) out.push_back(versionOf(row));
    return out;
}

Result<AgentVersion> agentVersionNamed(Session& session, std::string_view version) {
    auto row = session.one(std::string(selectVersions) + " WHERE version = ?", {std::string(version)});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, noVersion(version));
    return versionOf(**row);
}

Result<std::int64_t> publishAgentVersion(Session& session, const NewAgentVersion& release, bool everyone,
                                         std::int64_t now) {
    const auto wanted = parseDottedVersion(release.Version);
    if (!wanted) {
        return refuse(errBadRequest, "הגרסה \"" + release.Version + "\" אינה מספרים מופרדים בנקודות (כמו 1.0.2).");
    }
    if (auto above = checkAboveAll(session, *wanted, release.Version); !above) return fail(above.error());
    auto row = session.one("INSERT INTO agent_versions (version, sha256, size, signature, published, ring, ring_since, "
                           "counted_since) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                           {release.Version, release.SHA256, release.Size, release.Signature, now,
                            everyone ? lastRing : std::int64_t{0}, now, now});
    if (!row) return fail(row.error());
    return (*row)->integer(0);
}

Result<void> promoteAgentVersion(Session& session, std::string_view version, std::int64_t now) {
    auto found = agentVersionNamed(session, version);
    if (!found) return fail(found.error());
    if (found->Withdrawn) return refuse(errBadRequest, "הגרסה " + found->Version + " נמשכה.");
    if (found->Paused) return refuse(errBadRequest, "ההפצה של הגרסה עצורה. חדשו אותה לפני קידום.");
    if (found->Ring >= lastRing) return refuse(errBadRequest, "הגרסה כבר מוצעת לכל המחשבים.");
    return session.exec("UPDATE agent_versions SET ring = ?, ring_since = ? WHERE id = ?",
                        {found->Ring + 1, now, found->ID});
}

Result<void> pauseAgentVersion(Session& session, std::string_view version, std::string reason, std::int64_t now) {
    auto found = agentVersionNamed(session, version);
    if (!found) return fail(found.error());
    if (found->Paused) return {}; // the first reason stays
    return session.exec("UPDATE agent_versions SET paused = 1, pause_reason = ?, paused_at = ? WHERE id = ?",
                        {std::move(reason), now, found->ID});
}

Result<void> resumeAgentVersion(Session& session, std::string_view version, std::int64_t now) {
    auto found = agentVersionNamed(session, version);
    if (!found) return fail(found.error());
    if (!found->Paused) return refuse(errBadRequest, "ההפצה של הגרסה אינה עצורה.");
    return session.exec("UPDATE agent_versions SET paused = 0, pause_reason = '', paused_at = NULL, counted_since = ? "
                        "WHERE id = ?",
                        {now, found->ID});
}

Result<void> withdrawAgentVersion(Session& session, std::string_view version) {
    auto found = agentVersionNamed(session, version);
    if (!found) return fail(found.error());
    if (found->Withdrawn) return refuse(errBadRequest, "הגרסה " + found->Version + " כבר נמשכה.");
    return session.exec("UPDATE agent_versions SET withdrawn = 1 WHERE id = ?", {found->ID});
}

Result<void> pinAgentVersion(Session& session, std::string_view tenant, std::string_view version, std::int64_t now) {
    auto owner = tenantNamed(session, tenant);
    if (!owner) return fail(owner.error());
    auto found = agentVersionNamed(session, version);
    if (!found) return fail(found.error());
    if (found->Withdrawn) return refuse(errBadRequest, "הגרסה " + found->Version + " נמשכה ואי אפשר לקבע אותה.");
    return session.exec("INSERT INTO agent_pins (tenant_id, version_id, pinned) VALUES (?, ?, ?) ON CONFLICT "
                        "(tenant_id) DO UPDATE SET version_id = excluded.version_id, pinned = excluded.pinned",
                        {owner->ID, found->ID, now});
}

Result<void> unpinAgentVersion(Session& session, std::string_view tenant) {
    auto owner = tenantNamed(session, tenant);
    if (!owner) return fail(owner.error());
    auto gone = session.one("DELETE FROM agent_pins WHERE tenant_id = ? RETURNING tenant_id", {owner->ID});
    if (!gone) return fail(gone.error());
    if (!*gone) return refuse(errBadRequest, "הלקוח " + owner->Name + " אינו מקובע לגרסה.");
    return {};
}

Result<std::optional<AgentVersion>> pinnedAgentVersion(Session& session, std::int64_t tenantID) {
    auto row = session.one(std::string(selectVersions) + " WHERE id = (SELECT version_id FROM agent_pins WHERE tenant_id = ?)", {tenantID});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<AgentVersion>();
    return std::optional<AgentVersion>(versionOf(**row));
}

Result<std::vector<AgentPin>> agentPins(Session& session) {
    auto rows = session.query("SELECT t.name, v.version FROM agent_pins p JOIN tenants t ON t.id = p.tenant_id "
                              "JOIN agent_versions v ON v.id = p.version_id ORDER BY t.name",
                              {});
    if (!rows) return fail(rows.error());
    std::vector<AgentPin> out;
    for (const auto& row : *rows) out.push_back(AgentPin{.Tenant = row.text(0), .Version = row.text(1)});
    return out;
}

} // namespace velkor::server
