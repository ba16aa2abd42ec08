// The catalogue: its packages, how far each has reached, and withdrawing one.

#include <algorithm>
#include <set>

#include "base/json.h"
#include "server/catalogue/catalogue.h"
#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "server/panel/panel_call.h"
#include "server/reports/reports.h"
#include "server/views/json_forms.h"

namespace velkor::server {
namespace {

// A package limited to no tenant is everyone's; otherwise it is seen by the team
// of one of its tenants.
bool seenBy(const PackageListing& p, const std::set<std::string>& tenants, bool admin) {
    return admin || p.Tenants.empty() ||
           std::ranges::any_of(p.Tenants, [&](const std::string& t) { return tenants.contains(t); });
}

} // namespace

ServerResponse packagesRoute(const PanelCall& call) {
    const auto& user = call.Signed->Account;
    json::Value packages = json::Value::array();
    auto read = call.Api.Db->read([&](Session& session) -> Result<void> {
        auto tenants = listTenants(session);
        if (!tenants) return fail(tenants.error());
        std::set<std::string> mine;
        for (const auto& t : *tenants) {
            if (user.mayManage(t.ID)) mine.insert(t.Name);
        }
        auto listed = listPackages(session);
        if (!listed) return fail(listed.error());
        auto reach = packageReach(session, [&](std::int64_t tenant) { return user.mayManage(tenant); });
        if (!reach) return fail(reach.error());
        for (auto& p : *listed) {
            if (!seenBy(p, mine, user.admin())) continue;
            const auto r = reach->contains(p.Package.ID) ? reach->at(p.Package.ID) : PackageReach{};
            auto shown = json::encode(p);
            shown["reach"] = {{"machines", r.Machines}, {"installed", r.Installed}, {"failed", r.Failed}};
            packages.push_back(std::move(shown));
        }
        return {};
    });
    if (!read) return failedJson(call, read.error());
    return okJson({{"packages", packages}, {"mayChange", user.admin()}});
}

// A package serves every tenant it is not limited from, so only an admin withdraws one.
ServerResponse withdrawPackageRoute(const PanelCall& call) {
    if (auto refused = requireFreshCode(call)) return *refused;
    if (!call.Signed->Account.admin()) return failedJson(call, Error("רק מנהל יכול להסיר חבילה מהמאגר.", errForbidden));
    PackageForm form;
    if (!json::unmarshal(call.Request.body, form)) return failedJson(call, Error("הבקשה אינה תקינה.", errBadRequest));
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        if (auto withdrawn = withdrawPackage(session, form.ID); !withdrawn) {
            if (withdrawn.error().is(errNotFound)) return refuse(errNotFound, "החבילה לא נמצאה.");
            return withdrawn;
        }
        return audited(call, session, "package withdraw", {{"package", form.ID}});
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson();
}

} // namespace velkor::server
