// The commands that rename and remove what the fleet is made of, and the keys'
// listing.

#include <ostream>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "server/cli/command_env.h"
#include "server/fleet/machines.h"
#include "server/fleet/removal.h"
#include "server/fleet/tenants.h"
#include "server/views/json_forms.h"

namespace velkor::server {
namespace {

std::string keyStates(const KeyListing& k, std::int64_t now) {
    std::string text;
    const auto add = [&](bool on, std::string_view name) {
        if (on) text += (text.empty() ? "" : ",") + std::string(name);
    };
    add(k.Quarantine, "quarantine");
    add(k.Bootstrap, "bootstrap");
    add(k.Revoked, "revoked");
    add(k.Expires != 0 && k.Expires <= now, "expired");
    add(k.MaxUses != 0 && k.Uses >= k.MaxUses, "used up");
    return text.empty() ? "-" : text;
}

void printKey(std::ostream& out, const KeyListing& k, std::int64_t now) {
    const auto when = [](std::int64_t t) { return t == 0 ? std::string("never") : formatRFC3339(Timestamp{.seconds = t}); };
    out << k.ID << "\t" << terminalField(k.Tenant) << "\texpires " << when(k.Expires) << "\tuses " << k.Uses
        << (k.MaxUses != 0 ? "/" + std::to_string(k.MaxUses) : "") << "\tlast used " << when(k.LastUsed) << "\t"
        << keyStates(k, now) << "\n";
}

} // namespace

int tenantRename(const CommandEnv& env) {
    return writingAudited(env, "tenant rename", [&](Session& session) -> Result<json::Value> {
        const auto& words = env.Args.Words;
        if (auto renamed = renameTenant(session, words[0], words[1]); !renamed) return fail(renamed.error());
        return json::Value{{"tenant", std::string(trimSpace(words[1]))}, {"was", std::string(trimSpace(words[0]))}};
    });
}

int tenantRemove(const CommandEnv& env) {
    return writingAudited(env, "tenant remove", [&](Session& session) -> Result<json::Value> {
        auto removed = removeTenant(session, env.Args.Words[0], env.Args.flag("--with-machines"));
        if (!removed) return fail(removed.error());
        return json::Value{{"tenant", removed->Tenant}, {"machines", removed->Machines}, {"keys", removed->Keys},
                           {"withdrawnPackages", removed->Withdrawn}};
    });
}

int machineRemove(const CommandEnv& env) { return changingMachine(env, "machine remove", removeMachine); }

int keyList(const CommandEnv& env) {
    return reading(env, [&](Session& session) -> Result<void> {
        const auto tenant = env.Args.value("--tenant");
        std::int64_t tenantID = 0;
        if (tenant) {
            auto named = tenantNamed(session, *tenant);
            if (!named) return fail(named.error());
            tenantID = named->ID;
        }
        auto keys = listKeys(session);
        if (!keys) return fail(keys.error());
        if (tenant) std::erase_if(*keys, [&](const KeyListing& k) { return k.TenantID != tenantID; });
        if (env.Args.flag("--json")) {
            env.Out << json::writeIndented(json::encode(*keys, json::emptyAsArray)) << "\n";
            return {};
        }
        for (const auto& k : *keys) printKey(env.Out, k, env.Now());
        return {};
    });
}

} // namespace velkor::server
