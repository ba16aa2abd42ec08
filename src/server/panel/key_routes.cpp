// Enrolment keys, setups personalised with a new one, and the publishers those
// setups let a tenant's PCs install from.

#include <charconv>

#include "base/json.h"
#include "platform/fs.h"
#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "server/panel/panel_call.h"
#include "server/views/json_forms.h"
#include "wire/trailer_format.h"

namespace velkor::server {
namespace {

constexpr std::string_view noSuchKey = "המפתח לא נמצא, או שאינו של לקוח שלכם.";
constexpr std::string_view noSuchTenant = "הלקוח לא נמצא, או שאינו מהלקוחות שלכם.";
// The option keeps its own direction (an isolate) inside the Hebrew sentence.
constexpr std::string_view noPublicURL =
    "לא הוכן קובץ התקנה: לא הוגדרה לשרת הכתובת שמחשבי הלקוחות פונים אליה. הגדירו אותה (public_url בקובץ "
    "ההגדרות של השרת, או ⁦--public-url⁩ בהפעלתו) ונסו שוב.";

struct KeyForm {
    std::string Tenant;
    std::int64_t ExpiresDays = 0; // 0: none
    std::int64_t MaxUses = 0;     // 0: none
    bool Quarantine = false;
    std::int64_t ID = 0; // for a revocation
};

template <class F>
void fields(F& f, KeyForm& form) {
    f("tenant", form.Tenant);
    f("expiresDays", form.ExpiresDays);
    f("maxUses", form.MaxUses);
    f("quarantine", form.Quarantine);
    f("id", form.ID);
}

Result<KeyForm> formOf(const PanelCall& call) {
    KeyForm form;
    if (!json::unmarshal(call.Request.body, form)) return refuse(errBadRequest, "הבקשה אינה תקינה.");
    if (form.ExpiresDays < 0 || form.MaxUses < 0) return refuse(errBadRequest, "תוקף ומספר שימושים הם מספרים חיוביים.");
    return form;
}

// {"tenant", "signers": [...]}: the whole list, replacing the stored one.
struct SignersForm {
    std::string Tenant;
    SignerList Signers;
};

template <class F>
void fields(F& f, SignersForm& form) {
    f("tenant", form.Tenant);
    f("signers", form.Signers);
}

// A new key of a tenant the user may manage, in the caller's transaction, with its
// audit entry (its limits, never its text).
Result<std::string> newKeyFor(const PanelCall& call, Session& session, const KeyForm& form, std::string_view action) {
    auto tenant = tenantNamed(session, form.Tenant);
    if (!tenant || !call.Signed->Account.mayManage(tenant->ID)) return refuse(errNotFound, std::string(noSuchTenant));
    const KeyOptions options{.ExpiresDays = form.ExpiresDays ? std::optional(form.ExpiresDays) : std::nullopt,
                             .MaxUses = form.MaxUses ? std::optional(form.MaxUses) : std::nullopt,
                             .Quarantine = form.Quarantine};
    auto key = createKey(session, tenant->Name, options, call.Api.Now());
    if (!key) return fail(key.error());
    json::Value detail{{"tenant", tenant->Name}, {"expiresDays", form.ExpiresDays}, {"maxUses", form.MaxUses},
                       {"quarantine", form.Quarantine}};
    if (action == "setup download") detail["serverUrl"] = call.Api.PublicURL;
    if (auto noted = audited(call, session, action, detail); !noted) return fail(noted.error());
    return key;
}

// The setup program as built, without a customer's settings.
Result<std::string> plainSetup(const PanelCall& call) {
    if (call.Api.SetupFile.empty() || !platform::fileSize(call.Api.SetupFile)) {
        return refuse(errNotFound, "קובץ ההתקנה לא נמצא בשרת. העתיקו את VelkorDrivers-Setup.exe לתיקיית הנתונים של השרת.");
    }
    auto bytes = platform::readFile(call.Api.SetupFile);
    if (!bytes) return fail(bytes.error());
    if (endsWithTrailer(*bytes)) {
        return refuse(errBadRequest, "קובץ ההתקנה שבשרת כבר מותאם ללקוח. העתיקו לשרת את הקובץ המקורי מהבנייה.");
    }
    return bytes;
}

} // namespace

ServerResponse keysRoute(const PanelCall& call) {
    const auto& user = call.Signed->Account;
    std::vector<KeyListing> keys;
    json::Value tenants = json::Value::array();
    json::Value signers = json::Value::object(); // by tenant
    auto read = call.Api.Db->read([&](Session& session) -> Result<void> {
        auto all = listKeys(session);
        if (!all) return fail(all.error());
        for (auto& key : *all) {
            if (user.mayManage(key.TenantID)) keys.push_back(std::move(key));
        }
        auto allTenants = listTenants(session);
        if (!allTenants) return fail(allTenants.error());
        for (const auto& tenant : *allTenants) {
            if (!user.mayManage(tenant.ID)) continue;
            tenants.push_back(tenant.Name);
            signers[tenant.Name] = json::encode(tenant.AllowedSigners, json::emptyAsArray);
        }
        return {};
    });
    if (!read) return failedJson(call, read.error());
    const bool setupReady = !call.Api.SetupFile.empty() && platform::fileSize(call.Api.SetupFile).has_value();
    return okJson({{"now", call.Api.Now()}, {"keys", json::encode(keys, json::emptyAsArray)}, {"tenants", tenants},
                   {"signers", signers}, {"maySetSigners", user.admin()}, {"setupReady", setupReady},
                   {"publicUrl", call.Api.PublicURL}});
}

ServerResponse createKeyRoute(const PanelCall& call) {
    if (auto refused = requireFreshCode(call)) return *refused;
    auto form = formOf(call);
    if (!form) return failedJson(call, form.error());
    std::string key;
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        auto made = newKeyFor(call, session, *form, "key create");
        if (!made) return fail(made.error());
        key = std::move(*made);
        return {};
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson({{"key", key}});
}

ServerResponse revokeKeyRoute(const PanelCall& call) {
    if (auto refused = requireFreshCode(call)) return *refused;
    auto form = formOf(call);
    if (!form) return failedJson(call, form.error());
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        auto key = keyWithID(session, form->ID);
        if (!key || !call.Signed->Account.mayManage(key->TenantID)) return refuse(errNotFound, std::string(noSuchKey));
        if (auto revoked = revokeKeyWithID(session, form->ID); !revoked) return revoked;
        return audited(call, session, "key revoke", {{"key", key->ID}, {"tenant", key->Tenant}});
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson();
}

// The clear text of a key exists only while it is made, so a personalised setup
// carries a key of its own, made for it and revocable like any other. The address
// is the server's own setting, never the browser's: the panel reached through a
// tunnel or the loopback would send every customer PC to itself.
ServerResponse setupRoute(const PanelCall& call) {
    // Before the code is asked for: no code would make a setup now.
    if (call.Api.PublicURL.empty()) return failedJson(call, Error(std::string(noPublicURL), errNotFound));
    if (auto refused = requireFreshCode(call)) return *refused;
    auto form = formOf(call);
    if (!form) return failedJson(call, form.error());
    auto setup = plainSetup(call);
    if (!setup) return failedJson(call, setup.error());
    std::string trailer;
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        // The stored list is checked before a key is made for it, and the trailer
        // made in the key's transaction: a setup refused leaves no key behind.
        auto tenant = tenantNamed(session, form->Tenant);
        if (!tenant || !call.Signed->Account.mayManage(tenant->ID)) return refuse(errNotFound, std::string(noSuchTenant));
        if (auto checked = checkTenantSigners(tenant->AllowedSigners); !checked) {
            return refuse(errBadRequest, "רשימת המפרסמים המורשים של הלקוח אינה תקינה: " + checked.error().text() +
                                             ". תקנו אותה ונסו שוב.");
        }
        auto key = newKeyFor(call, session, *form, "setup download");
        if (!key) return fail(key.error());
        auto encoded = encodeTrailer(call.Api.PublicURL, *key, tenant->AllowedSigners);
        if (!encoded) return refuse(errBadRequest, encoded.error().text());
        trailer = std::move(*encoded);
        return {};
    });
    if (!wrote) return failedJson(call, wrote.error());
    ServerResponse answer{.contentType = "application/octet-stream", .body = std::move(*setup) + trailer};
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"VelkorDrivers-Setup.exe\"");
    return answer;
}

// The list decides what every PC set up from then on may install, so only an
// admin sets it, with a current code; a tenant the user may not see is answered
// as one that does not exist.
ServerResponse setSignersRoute(const PanelCall& call) {
    if (auto refused = requireFreshCode(call)) return *refused;
    SignersForm form;
    if (!json::unmarshal(call.Request.body, form)) return failedJson(call, Error("הבקשה אינה תקינה.", errBadRequest));
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        auto tenant = tenantNamed(session, form.Tenant);
        if (!tenant || !call.Signed->Account.mayManage(tenant->ID)) return refuse(errNotFound, std::string(noSuchTenant));
        if (!call.Signed->Account.admin()) return refuse(errForbidden, "רק מנהל יכול לשנות את רשימת המפרסמים המורשים.");
        if (auto set = setAllowedSigners(session, tenant->ID, form.Signers); !set) {
            return refuse(errBadRequest, "רשימת המפרסמים אינה תקינה: " + set.error().text());
        }
        return audited(call, session, "tenant signers", {{"tenant", tenant->Name}, {"signers", form.Signers}});
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson();
}

} // namespace velkor::server
