// What every user may do to their own account: change its password (after the
// current one) and see and end its live sessions. Nobody reaches another
// account's sessions here: every statement is kept to the signed-in user's id.
//
//   GET  api/account                           -> {"ok","user","sessions"}
//   POST api/account/password {"current","password"} -> {"ok"}; the account's other sessions end
//   POST api/account/sessions/end {"id"} | {"others":true} -> {"ok","ended"}

#include "base/json.h"
#include "server/core/secrets.h"
#include "server/panel/panel_call.h"
#include "server/panel/user_admin.h"
#include "server/panel/user_texts.h"

namespace velkor::server {
namespace {

struct AccountForm {
    std::string Current;
    std::string Password;
    std::string ID;
    bool Others = false;
};

template <class F>
void fields(F& f, AccountForm& form) {
    f("current", form.Current);
    f("password", form.Password);
    f("id", form.ID);
    f("others", form.Others);
}

Result<AccountForm> formOf(const PanelCall& call) {
    AccountForm form;
    if (!json::unmarshal(call.Request.body, form)) return refuse(errBadRequest, std::string(msgBadRequest));
    return form;
}

} // namespace

ServerResponse accountRoute(const PanelCall& call) {
    const auto& user = call.Signed->Account;
    std::vector<SessionListing> sessions;
    auto read = call.Api.Db->read([&](Session& session) -> Result<void> {
        auto listed = sessionsOf(session, user.ID, call.Api.Now(), secretHash(call.Token));
        if (!listed) return fail(listed.error());
        sessions = std::move(*listed);
        return {};
    });
    if (!read) return failedJson(call, read.error());
    return okJson({{"user", {{"name", user.Name}, {"role", user.Role}}},
                   {"sessions", json::encode(sessions, json::emptyAsArray)}});
}

// The current password is checked as a sign-in checks it, failures counted
// against the same lock: a session left open is not a way to guess it. The
// session's own sign-in has already passed the second factor.
ServerResponse changeOwnPasswordRoute(const PanelCall& call) {
    auto form = formOf(call);
    if (!form) return failedJson(call, form.error());
    const auto& user = call.Signed->Account;
    auto checked = signIn(*call.Api.Db, call.Api.SignIns->Hashes,
                          {.Name = user.Name, .Password = form->Current, .Address = call.Request.remoteAddress},
                          call.Api.Now(), [](Session&, const User&) -> Result<bool> { return true; });
    if (!checked && checked.error().is(errTooMany)) return failedJson(call, checked.error());
    if (!checked) {
        auto noted = call.Api.Db->write([&](Session& session) {
            return audited(call, session, "password change refused", json::Value::object());
        });
        if (!noted) return failedJson(call, noted.error());
        return failedJson(call, Error(std::string(msgWrongCurrent), checked.error()));
    }
    auto hash = newPasswordHash(form->Password);
    if (!hash) return failedJson(call, inHebrew(hash.error()));
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        if (auto set = setPasswordHash(session, user, *hash, secretHash(call.Token)); !set) return set;
        return audited(call, session, "password change", json::Value::object());
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson();
}

ServerResponse endOwnSessionRoute(const PanelCall& call) {
    auto form = formOf(call);
    if (!form) return failedJson(call, form.error());
    const auto& user = call.Signed->Account;
    std::int64_t ended = 0;
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        if (form->Others) {
            auto count = endSessionsOf(session, user.ID, secretHash(call.Token));
            if (!count) return fail(count.error());
            ended = *count;
        } else {
            auto found = endSessionWithID(session, user.ID, form->ID);
            if (!found) return fail(found.error());
            if (!*found) return refuse(errNotFound, std::string(msgNoSuchSession));
            ended = 1;
        }
        return audited(call, session, "session end", {{"sessions", ended}});
    });
    if (!wrote) return failedJson(call, wrote.error());
    return okJson({{"ended", ended}});
}

} // namespace velkor::server
