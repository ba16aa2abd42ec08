// The commands of the staged rollout: a package's ring moved on, paused or
// resumed by hand, the settings, and the pilot machines.

#include <charconv>
#include <ostream>

#include "server/catalogue/rollout.h"
#include "server/cli/command_env.h"
#include "server/core/refusal.h"

namespace velkor::server {
namespace {

using RolloutChange = Result<void> (*)(Session&, std::int64_t package, std::int64_t now);

int changeRollout(const CommandEnv& env, std::string_view action, RolloutChange change) {
    auto id = positiveNumber(action, env.Args.Words[0]);
    if (!id) return failed(env, id.error());
    return writingAudited(env, action, [&](Session& session) -> Result<json::Value> {
        if (auto changed = change(session, *id, env.Now()); !changed) return fail(changed.error());
        return json::Value{{"id", *id}};
    });
}

} // namespace

int packagePromote(const CommandEnv& env) { return changeRollout(env, "package promote", promoteRollout); }

int packageResume(const CommandEnv& env) { return changeRollout(env, "package resume", resumeRollout); }

int packagePause(const CommandEnv& env) {
    auto id = positiveNumber("package pause", env.Args.Words[0]);
    if (!id) return failed(env, id.error());
    const auto reason = env.Args.value("--reason").value_or("נעצרה ידנית משורת הפקודה.");
    return writingAudited(env, "package pause", [&](Session& session) -> Result<json::Value> {
        if (auto paused = pauseRollout(session, *id, reason, env.Now()); !paused) return fail(paused.error());
        return json::Value{{"id", *id}, {"reason", reason}};
    });
}

int rolloutShow(const CommandEnv& env) {
    return reading(env, [&](Session& session) -> Result<void> {
        auto settings = rolloutSettings(session);
        if (!settings) return fail(settings.error());
        for (const auto& info : rolloutSettingInfo()) env.Out << info.Name << "\t" << (*settings).*info.Member << "\n";
        return {};
    });
}

int rolloutSet(const CommandEnv& env) {
    const auto& name = env.Args.Words[0];
    const auto& text = env.Args.Words[1];
    std::int64_t value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ptr != text.data() + text.size() || text.empty()) {
        return failed(env, Error("rollout set takes a whole number"));
    }
    return writingAudited(env, "rollout set", [&](Session& session) -> Result<json::Value> {
        if (auto set = setRolloutSetting(session, name, value); !set) return fail(set.error());
        return json::Value{{"name", name}, {"value", value}};
    });
}

int machinePilot(const CommandEnv& env) {
    const auto& state = env.Args.Words[1];
    if (state != "on" && state != "off") return failed(env, Error("machine pilot takes on or off"));
    return writingAudited(env, "machine pilot", [&](Session& session) -> Result<json::Value> {
        auto found = findMachine(session, env.Args.Words[0]);
        if (!found) return fail(found.error());
        if (auto set = setPilot(session, found->Number, state == "on"); !set) return fail(set.error());
        auto detail = machineDetail(*found);
        detail["pilot"] = state == "on";
        return detail;
    });
}

} // namespace velkor::server
