// The commands of the agent's own versions: publishing a signed release, its
// staged rollout by hand, and the versions tenants are held on.

#include <ostream>

#include "base/text.h"
#include "platform/fs.h"
#include "server/agents/agent_listing.h"
#include "server/agents/agent_versions.h"
#include "server/agents/release_check.h"
#include "server/catalogue/package_store.h"
#include "server/cli/command_env.h"
#include "server/core/refusal.h"
#include "wire/dotted_version.h"

namespace velkor::server {
namespace {

constexpr std::uint64_t maxKeyFile = 64 * 1024;
constexpr std::uint64_t maxSigFile = 4 * 1024;
constexpr std::int64_t maxTrialHours = 24 * 30;

// A small file the command reads whole; errors name what it is for.
Result<std::string> readSmallFile(const std::string& path, std::uint64_t bound, std::string_view what) {
    const auto size = platform::fileSize(path);
    if (size && *size > bound) return fail(std::string(what) + " " + path + " is too large to be one");
    auto text = platform::readFile(path);
    if (!text) return fail(wrap(std::string(what) + " " + path, text.error()));
    return text;
}

struct CheckedRelease {
    NewAgentVersion Release;
};

// The file's signature is checked against the release key before anything is
// stored, and the stored copy must be the file that was checked.
Result<CheckedRelease> checkedRelease(const CommandEnv& env, const DataFolder& folder) {
    const auto& file = env.Args.Words[0];
    const auto version = env.Args.value("--version").value_or("");
    if (!parseDottedVersion(version)) {
        return fail("--version takes dotted numbers such as 1.0.2, not \"" + version + "\"");
    }
    const auto sigPath = env.Args.value("--signature");
    if (!sigPath) return fail("agent publish needs --signature FILE.sig");
    const auto keyPath = env.Args.value("--release-key");
    if (!keyPath) return fail("no release key: give --release-key FILE or release_key in the configuration");
    auto pem = readSmallFile(*keyPath, maxKeyFile, "the release key");
    if (!pem) return fail(pem.error());
    auto sigText = readSmallFile(*sigPath, maxSigFile, "the signature");
    if (!sigText) return fail(sigText.error());
    auto line = releaseSignatureLine(*sigText);
    if (!line) return fail(line.error());
    auto digest = digestOfFile(file);
    if (!digest) return fail(digest.error());
    if (auto good = checkReleaseSignature(*pem, digest->Digest, *line); !good) return fail(good.error());
    auto stored = PackageStore(folder.packagesFolder()).addFile(file);
    if (!stored) return fail(stored.error());
    if (stored->SHA256 != platform::toHex(digest->Digest)) return fail(file + " changed while it was published");
    return CheckedRelease{.Release = {.Version = version, .SHA256 = stored->SHA256, .Size = stored->Size,
                                      .Signature = *line}};
}

using VersionChange = Result<void> (*)(Session&, std::string_view version, std::int64_t now);

int changeVersion(const CommandEnv& env, std::string_view action, VersionChange change) {
    const auto& version = env.Args.Words[0];
    return writingAudited(env, action, [&](Session& session) -> Result<json::Value> {
        if (auto changed = change(session, version, env.Now()); !changed) return fail(changed.error());
        return json::Value{{"version", version}};
    });
}

std::string stateOf(const AgentVersionListing& v) {
    if (v.Withdrawn) return "withdrawn";
    if (v.Paused) return "paused: " + terminalField(v.PauseReason);
    return "ring " + std::to_string(v.Ring);
}

void printListing(std::ostream& out, const AgentVersionListing& v) {
    out << terminalField(v.Version) << "\t" << stateOf(v) << "\tmachines " << v.Machines << "\tupdated " << v.Updated
        << "\trolled back " << v.RolledBack << "\toverdue " << v.Overdue
        << "\trefused " << v.Refused;
    if (!v.PinnedBy.empty()) {
        out << "\tpinned by";
        for (const auto& t : v.PinnedBy) out << " " << terminalField(t);
    }
    out << "\n";
}

} // namespace

Result<std::int64_t> agentTrialHoursOf(const CommandEnv& env) {
    const auto text = env.Args.value("--agent-trial-hours");
    if (!text) return defaultAgentTrialHours;
    auto hours = positiveNumber("--agent-trial-hours", *text);
    if (!hours) return fail(hours.error());
    if (*hours > maxTrialHours) return fail("--agent-trial-hours is at most " + std::to_string(maxTrialHours));
    return hours;
}

int agentPublish(const CommandEnv& env) {
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    auto db = env.database();
    if (!db) return failed(env, db.error());
    auto checked = checkedRelease(env, *folder);
    if (!checked) return failed(env, checked.error());
    const bool everyone = env.Args.flag("--everyone");
    auto published = writeAudited(env, **db, "agent publish", [&](Session& session) -> Result<json::Value> {
        auto id = publishAgentVersion(session, checked->Release, everyone, env.Now());
        if (!id) return fail(id.error());
        return json::Value{{"version", checked->Release.Version},
                           {"sha256", checked->Release.SHA256},
                           {"size", checked->Release.Size},
                           {"everyone", everyone}};
    });
    if (!published) return failed(env, published.error());
    env.Out << checked->Release.Version << "\n";
    return 0;
}

int agentVersionList(const CommandEnv& env) {
    auto hours = agentTrialHoursOf(env);
    if (!hours) return failed(env, hours.error());
    return reading(env, [&](Session& session) -> Result<void> {
        auto listed = listAgentVersions(session, env.Now(), *hours);
        if (!listed) return fail(listed.error());
        if (env.Args.flag("--json")) {
            env.Out << json::writeIndented(json::encode(*listed, json::emptyAsArray)) << "\n";
            return {};
        }
        for (const auto& v : *listed) printListing(env.Out, v);
        return {};
    });
}

int agentPromote(const CommandEnv& env) { return changeVersion(env, "agent promote", promoteAgentVersion); }

int agentResume(const CommandEnv& env) { return changeVersion(env, "agent resume", resumeAgentVersion); }

int agentPause(const CommandEnv& env) {
    const auto& version = env.Args.Words[0];
    const auto reason = env.Args.value("--reason").value_or("נעצרה ידנית משורת הפקודה.");
    return writingAudited(env, "agent pause", [&](Session& session) -> Result<json::Value> {
        if (auto paused = pauseAgentVersion(session, version, reason, env.Now()); !paused) return fail(paused.error());
        return json::Value{{"version", version}, {"reason", reason}};
    });
}

int agentWithdraw(const CommandEnv& env) {
    const auto& version = env.Args.Words[0];
    return writingAudited(env, "agent withdraw", [&](Session& session) -> Result<json::Value> {
        if (auto withdrawn = withdrawAgentVersion(session, version); !withdrawn) return fail(withdrawn.error());
        return json::Value{{"version", version}};
    });
}

int agentPin(const CommandEnv& env) {
    const auto tenant = env.Args.value("--tenant");
    if (!tenant) return failed(env, Error("agent pin needs --tenant NAME"));
    const auto& version = env.Args.Words[0];
    return writingAudited(env, "agent pin", [&](Session& session) -> Result<json::Value> {
        if (auto pinned = pinAgentVersion(session, *tenant, version, env.Now()); !pinned) return fail(pinned.error());
        return json::Value{{"tenant", *tenant}, {"version", version}};
    });
}

int agentUnpin(const CommandEnv& env) {
    const auto tenant = env.Args.value("--tenant");
    if (!tenant) return failed(env, Error("agent unpin needs --tenant NAME"));
    return writingAudited(env, "agent unpin", [&](Session& session) -> Result<json::Value> {
        if (auto unpinned = unpinAgentVersion(session, *tenant); !unpinned) return fail(unpinned.error());
        return json::Value{{"tenant", *tenant}};
    });
}

} // namespace velkor::server
