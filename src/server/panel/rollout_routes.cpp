// The staged rollout in the panel: moving a package's ring on, pausing and
// resuming it, and the rollout's settings. Packages serve every tenant they are
// not limited from, so only an admin changes any of it.

#include <map>

#include "base/json.h"
#include "server/catalogue/rollout.h"
#include "server/core/refusal.h"
#include "server/panel/panel_call.h"

namespace velkor::server {
namespace {

using Change = std::function<Result<void>(Session&, std::int64_t package, std::int64_t now)>;

ServerResponse changeRollout(const PanelCall& call, std::string_view action, const Change& change) {
    if (!call.Signed->Account.admin()) {
        return failedJson(call, Error("רק מנהל יכול לשנות את ההפצה של חבילה.", errForbidden));
    }
    PackageForm form;
    if (!json::unmarshal(call.Request.body, form)) return failedJson(call, Error("הבקשה אינה תקינה.", errBadRequest));
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        if (auto changed = change(session, form.ID, call.Api.Now()); !changed) return changed;
        return audited(call, session, action, {{"package", form.ID}});
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson();
}

} // namespace

ServerResponse promotePackageRoute(const PanelCall& call) {
    if (auto refused = requireFreshCode(call)) return *refused;
    return changeRollout(call, "package promote", promoteRollout);
}

ServerResponse pausePackageRoute(const PanelCall& call) {
    if (auto refused = requireFreshCode(call)) return *refused;
    const auto reason = "נעצרה בידי " + call.Signed->Account.Name + ".";
    return changeRollout(call, "package pause", [&](Session& session, std::int64_t package, std::int64_t now) {
        return pauseRollout(session, package, reason, now);
    });
}

ServerResponse resumePackageRoute(const PanelCall& call) {
    return changeRollout(call, "package resume", resumeRollout);
}

ServerResponse rolloutSettingsRoute(const PanelCall& call) {
    json::Value settings = json::Value::object();
    auto read = call.Api.Db->read([&](Session& session) -> Result<void> {
        auto current = rolloutSettings(session);
        if (!current) return fail(current.error());
        for (const auto& info : rolloutSettingInfo()) settings[std::string(info.Name)] = (*current).*info.Member;
        return {};
    });
    if (!read) return failedJson(call, read.error());
    return okJson({{"settings", settings}, {"mayChange", call.Signed->Account.admin()}});
}

// The settings given, each checked, all in one change.
ServerResponse changeRolloutSettingsRoute(const PanelCall& call) {
    if (auto refused = requireFreshCode(call)) return *refused;
    if (!call.Signed->Account.admin()) return failedJson(call, Error("רק מנהל יכול לשנות את הגדרות ההפצה.", errForbidden));
    const auto parsed = json::parse(call.Request.body);
    const auto bad = [&] { return failedJson(call, Error("הבקשה אינה תקינה.", errBadRequest)); };
    if (!parsed || !parsed->is_object() || parsed->empty()) return bad();
    std::map<std::string, std::int64_t> form;
    for (const auto& [name, value] : parsed->items()) {
        if (!value.is_number_integer()) return bad();
        form[name] = value.get<std::int64_t>();
    }
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        json::Value detail = json::Value::object();
        for (const auto& [name, value] : form) {
            if (auto set = setRolloutSetting(session, name, value); !set) return set;
            detail[name] = value;
        }
        return audited(call, session, "rollout set", detail);
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson();
}

} // namespace velkor::server
