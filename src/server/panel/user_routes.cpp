// The users page, for admins: the accounts, and each change to one of them,
// audited in the change's transaction. Every request of account administration
// passes through userAdminRoute, the one place where what guards all of it is
// checked.

#include <algorithm>
#include <array>

#include "base/json.h"
#include "server/core/secrets.h"
#include "server/fleet/tenants.h"
#include "server/panel/panel_call.h"
#include "server/panel/user_admin.h"
#include "server/panel/user_texts.h"

namespace velkor::server {
namespace {

// One form serves the POST routes: addRoute uses all four fields, passwordRoute the name and
// password, and the other changes just the name.
struct UserForm {
    std::string Name;
    std::string Role;
    std::vector<std::string> Tenants;
    std::string Password;
};

template <class F>
void fields(F& f, UserForm& form) {
    f("name", form.Name);
    f("role", form.Role);
    f("tenants", form.Tenants);
    f("password", form.Password);
}

Result<UserForm> formOf(const PanelCall& call) {
    UserForm form;
    if (!json::unmarshal(call.Request.body, form)) return refuse(errBadRequest, std::string(msgBadRequest));
    return form;
}

ServerResponse listRoute(const PanelCall& call) {
    std::vector<UserListing> users;
    json::Value tenants = json::Value::array();
    // Accounts and tenants are read in one transaction. The lambda fills users and tenants outside
    // itself, and they are used only after the read has succeeded.
    auto read = call.Api.Db->read([&](Session& session) -> Result<void> {
        auto listed = listUsers(session, call.Api.Now());
        if (!listed) return fail(listed.error());
        users = std::move(*listed);
        auto all = listTenants(session);
        if (!all) return fail(all.error());
        for (const auto& tenant : *all) tenants.push_back(tenant.Name);
        return {};
    });
    if (!read) return failedJson(call, read.error());
    return okJson({{"users", json::encode(users, json::emptyAsArray)}, {"tenants", tenants}});
}

// The refusals of a new account, in Hebrew, before addUser would give them in
// the command line's words.
Result<void> checkNewUser(Session& session, const UserForm& form) {
    // The checks on the form itself come first, so a malformed one is refused without a query.
    if (!wellFormedUserName(form.Name)) return refuse(errBadRequest, std::string(msgBadUserName));
    if (form.Role != "admin" && form.Role != "technician") return refuse(errBadRequest, std::string(msgBadRole));
    // An admin may come without tenants; a technician may not.
    if (form.Role == "technician" && form.Tenants.empty()) return refuse(errBadRequest, std::string(msgNoTenants));
    // Bounds the loop below, which makes one lookup per name. A form with exactly
    // maxTenantsPerForm names still passes.
    if (form.Tenants.size() > maxTenantsPerForm) return refuse(errBadRequest, std::string(msgTooManyTenants));
    for (const auto& name : form.Tenants) {
        if (!tenantNamed(session, name)) return refuse(errBadRequest, std::string(msgNoSuchTenant));
    }
    // Here the lookup's failure is the good outcome: errNoSuchUser means the name is free. Another
    // error says nothing about the name and is passed on as it is.
    auto existing = userNamed(session, form.Name);
    if (existing) return refuse(errBadRequest, std::string(msgNameTaken));
    if (!existing.error().is(errNoSuchUser)) return fail(existing.error());
    return {};
}

ServerResponse addRoute(const PanelCall& call) {
    auto form = formOf(call);
    if (!form) return failedJson(call, form.error());
    auto hash = newPasswordHash(form->Password); // before the transaction: a tenth of a second
    if (!hash) return failedJson(call, inHebrew(hash.error()));
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        // Runs in the same transaction as addUser, and first, so that a refusal leaves nothing
        // written.
        if (auto checked = checkNewUser(session, *form); !checked) return checked;
        auto added = addUser(session, form->Name, form->Role, form->Tenants, *hash, call.Api.Now());
        if (!added) return fail(added.error());
        // The audit entry gives an admin an empty tenant list even when the form named some, and
        // leaves the password out.
        return audited(call, session, "user add", {{"name", added->Name}, {"role", added->Role},
                                                   {"tenants", added->admin() ? std::vector<std::string>{} : form->Tenants}});
    });
    if (!wrote) return failedJson(call, inHebrew(wrote.error()));
    return okJson();
}

// A change to the account the form names, audited as action. An admin may make it
// to their own account too: what must not happen, no enabled admin left, is
// refused below for everyone alike.
template <class Change>
ServerResponse changeRoute(const PanelCall& call, std::string_view action, const Change& change) {
    auto form = formOf(call);
    if (!form) return failedJson(call, form.error());
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        auto user = userNamed(session, form->Name);
        if (!user) return fail(user.error());
        // A refused or failed change returns before the audit entry, so the log records changes
        // that were made. The order also keeps the locks right: disabling and removing take the
        // admins lock inside change, ahead of the audit log's.
        if (auto done = change(session, *user); !done) return done;
        // The name comes from the User read before the change, so it is still at hand after a
        // removal.
        return audited(call, session, action, {{"name", user->Name}});
    });
    if (!wrote) return failedJson(call, inHebrew(wrote.error()));
    return okJson();
}

// The body is parsed twice: here for the password, and in changeRoute for the account's name. That
// lets the hash be ready before changeRoute opens its write transaction.
ServerResponse passwordRoute(const PanelCall& call) {
    auto form = formOf(call);
    if (!form) return failedJson(call, form.error());
    auto hash = newPasswordHash(form->Password);
    if (!hash) return failedJson(call, inHebrew(hash.error()));
    // Sessions are kept by the hash of their token, so the request's token is hashed to name the
    // session to spare. The lambda holds own and hash by reference, which works because
    // changeRoute calls it before returning.
    const auto own = secretHash(call.Token);
    return changeRoute(call, "user passwd", [&](Session& session, const User& user) {
        // An admin who sets their own password here stays signed in on this page.
        return setPasswordHash(session, user, *hash, user.ID == call.Signed->Account.ID ? own : std::string());
    });
}

ServerResponse disableRoute(const PanelCall& call) {
    // No session is spared here, so an admin who disables their own account also ends the session
    // this request came with.
    return changeRoute(call, "user disable", [](Session& s, const User& u) { return setDisabled(s, u, true); });
}

ServerResponse enableRoute(const PanelCall& call) {
    return changeRoute(call, "user enable", [](Session& s, const User& u) { return setDisabled(s, u, false); });
}

ServerResponse removeRoute(const PanelCall& call) {
    // The account's sessions go with it, the requesting one included when admins remove
    // themselves.
    return changeRoute(call, "user remove", [](Session& s, const User& u) { return removeUser(s, u); });
}

ServerResponse unlockRoute(const PanelCall& call) {
    return changeRoute(call, "user unlock", [](Session& s, const User& u) { return unlockUser(s, u); });
}

ServerResponse revokeRoute(const PanelCall& call) {
    const auto own = secretHash(call.Token);
    return changeRoute(call, "user sessions revoke", [&](Session& session, const User& user) -> Result<void> {
        // On the admin's own account this signs out their other devices and keeps the current
        // session; on another account all sessions end. The count is dropped, so an account with
        // no sessions also answers success, and the revocation is audited.
        auto ended = endSessionsOf(session, user.ID, user.ID == call.Signed->Account.ID ? own : std::string());
        if (!ended) return fail(ended.error());
        return {};
    });
}

// A row of the route table: method and path must both match for Answer to be called.
struct AdminAction {
    std::string_view Method;
    std::string_view Path;
    ServerResponse (*Answer)(const PanelCall&);
};

// Listing and adding share a path and differ by method alone. A route added here gets
// userAdminRoute's checks without repeating them; one called from elsewhere would miss them, and
// the handlers do not check for an admin themselves.
constexpr std::array adminActions = {
    AdminAction{"GET", "api/users", listRoute},
    AdminAction{"POST", "api/users", addRoute},
    AdminAction{"POST", "api/users/password", passwordRoute},
    AdminAction{"POST", "api/users/disable", disableRoute},
    AdminAction{"POST", "api/users/enable", enableRoute},
    AdminAction{"POST", "api/users/remove", removeRoute},
    AdminAction{"POST", "api/users/unlock", unlockRoute},
    AdminAction{"POST", "api/users/revoke", revokeRoute},
};

} // namespace

// Relies on call.Signed being set, as it is read without a test. The guards run before the table
// is searched, so a technician gets the same refusal for a known path and an unknown one, and a
// POST to an unknown path must pass the fresh code check before it is answered as not found.
ServerResponse userAdminRoute(const PanelCall& call) {
    if (!call.Signed->Account.admin()) return failedJson(call, Error(std::string(msgAdminsOnly), errForbidden));
    // A stolen session alone must not be enough to make or unlock accounts.
    if (call.Request.method != "GET") {
        if (auto refused = requireFreshCode(call)) return *refused;
    }
    const auto action = std::ranges::find_if(adminActions, [&](const AdminAction& a) {
        return a.Method == call.Request.method && a.Path == call.Route;
    });
    if (action == adminActions.end()) return failedJson(call, Error("not found", errNotFound));
    return action->Answer(call);
}

} // namespace velkor::server
