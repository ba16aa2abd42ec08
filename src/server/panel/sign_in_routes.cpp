// Signing in and out, and who is signed in.

#include "base/json.h"
#include "base/text.h"
#include "server/core/http_answers.h"
#include "server/core/log.h"
#include "server/core/refusal.h"
#include "server/core/version.h"
#include "server/fleet/tenants.h"
#include "server/panel/authenticators.h"
#include "server/panel/qr_code.h"
#include "server/panel/panel_call.h"

namespace velkor::server {
namespace {

// The session cookie: sent back on the panel's paths only, never to scripts, never
// with a request another site starts, and under TLS (ours, or a trusted proxy's)
// never in the clear.
std::string sessionCookie(const PanelCall& call, std::string_view token, bool clear) {
    std::string cookie = std::string(sessionCookieName) + "=" + std::string(token) + "; Path=" + call.Base +
                         "; HttpOnly; SameSite=Strict";
    if (call.Api.Tls || call.Request.clientHttps) cookie += "; Secure";
    if (clear) cookie += "; Max-Age=0";
    return cookie;
}

Result<json::Value> userJson(Database& db, const User& user) {
    json::Value tenants = json::Value::array();
    auto read = db.read([&](Session& session) -> Result<void> {
        auto all = listTenants(session);
        if (!all) return fail(all.error());
        for (const auto& tenant : *all) {
            if (user.mayManage(tenant.ID)) tenants.push_back(tenant.Name);
        }
        return {};
    });
    if (!read) return fail(read.error());
    return json::Value{{"name", user.Name}, {"role", user.Role}, {"tenants", tenants}};
}

ServerResponse tooMany(std::int64_t wait, const std::string& text) {
    auto answer = jsonAnswer(429, {{"ok", false}, {"error", text}});
    answer.headers.emplace_back("Retry-After", std::to_string(wait));
    return answer;
}

struct SecondStep {
    bool CodeEntered = false;
    std::optional<Enrolment> Enrol;
    std::vector<std::string> RecoveryCodes; // shown once, when an authenticator was just confirmed
};

struct SignInForm {
    std::string Name;
    std::string Password;
    std::string Code; // a TOTP code or a recovery code
};

template <class F>
void fields(F& f, SignInForm& form) {
    f("name", form.Name);
    f("password", form.Password);
    f("code", form.Code);
}

// What the code settles, in the sign-in's own transaction: a confirmed
// authenticator takes a current or recovery code; a pending one's first code
// confirms it (its recovery codes into *recoveryCodes); without a code, an
// account that has no confirmed authenticator is shown one to enrol
// (*enrolment), and signs in only once it is confirmed, unless it is a
// technician and the server lets technicians go without.
SecondFactor codeCheck(const PanelCall& call, const SignInForm& form, std::int64_t now, SecondStep* second) {
    return [&call, &form, now, second](Session& session, const User& user) -> Result<bool> {
        *second = {};
        auto state = authenticatorState(session, user.ID);
        if (!state) return fail(state.error());
        const auto& key = call.Api.AuthenticatorKey;
        if (*state == AuthenticatorState::confirmed) {
            auto taken = acceptCode(session, user.ID, key, form.Code, now);
            // A recovery code lets its holder in, but mass actions still ask for the authenticator.
            if (taken) second->CodeEntered = *taken && looksLikeTotpCode(form.Code);
            return taken;
        }
        if (*state == AuthenticatorState::none && !user.admin() && call.Api.TechniciansWithoutCode) return true;
        if (form.Code.empty()) {
            auto shown = *state == AuthenticatorState::pending ? pendingEnrolment(session, user, key)
                                                              : enrolAuthenticator(session, user, key, now);
            if (!shown) return fail(shown.error());
            second->Enrol = std::move(*shown);
            return second->Enrol.has_value();
        }
        if (*state == AuthenticatorState::none) return false;
        auto codes = confirmAuthenticator(session, user.ID, key, form.Code, now);
        if (!codes) return fail(codes.error());
        if (!*codes) return false;
        second->RecoveryCodes = std::move(**codes);
        second->CodeEntered = true;
        return true;
    };
}

// The answer that shows an authenticator to enrol: its QR code and its secret as
// text; no session yet.
ServerResponse enrolAnswer(const PanelCall& call, const Enrolment& enrolment) {
    auto image = qrCodeImage(enrolment.Uri);
    if (!image) return failedJson(call, image.error());
    return okJson({{"enrol", {{"secret", enrolment.Secret}, {"uri", enrolment.Uri}, {"qr", *image}}}});
}

// One line for fail2ban (core/log.h) and one count for the metrics.
void noteFailedSignIn(const PanelCall& call, std::string_view user, const Error& error) {
    const bool locked = error.is(errAccountLocked);
    tally(call.Api.Counts, locked ? &Tallies::SignInsLocked : &Tallies::SignInsFailed);
    logLine(std::string(locked ? "sign-in locked" : "sign-in failed") + ": user=" + quotedValue(user) +
            " address=" + call.Request.remoteAddress);
}

} // namespace

// A form of another site cannot send JSON without the browser asking first, so
// nobody can be signed in to an account of someone else's choosing.
ServerResponse signInRoute(const PanelCall& call) {
    if (!call.Request.header("Content-Type").value_or("").starts_with("application/json")) {
        return failedJson(call, Error("JSON only", errBadRequest));
    }
    SignInForm form;
    if (!json::unmarshal(call.Request.body, form)) return failedJson(call, Error("הבקשה אינה תקינה.", errBadRequest));
    const auto now = call.Api.Now();
    bool firstRefusal = false;
    const auto address = addressKey(call.Request.remoteAddress);
    if (const auto wait = call.Api.SignIns->Addresses.take(address, now, &firstRefusal); wait > 0) {
        tally(call.Api.Counts, &Tallies::SignInsThrottled);
        if (firstRefusal) logLine("sign-in throttled: address=" + call.Request.remoteAddress);
        return tooMany(wait, "יותר מדי ניסיונות התחברות מכתובת זו. נסו שוב בעוד " + std::to_string(wait) + " שניות.");
    }
    SecondStep second;
    auto user = signIn(*call.Api.Db, call.Api.SignIns->Hashes,
                       {.Name = form.Name, .Password = form.Password, .Address = call.Request.remoteAddress}, now,
                       codeCheck(call, form, now, &second));
    if (!user && user.error().is(errTooMany)) return tooMany(1, user.error().text());
    if (!user) {
        // A name is recorded only when it is an account's: what is typed into the
        // field may be a password.
        auto known = userNamed(*call.Api.Db, form.Name);
        if (!known) return failedJson(call, known.error());
        auto noted = call.Api.Db->write([&](Session& session) {
            return audited(call, session, "sign-in failed", json::Value::object(), *known ? form.Name : "unknown");
        });
        if (!noted) return failedJson(call, noted.error());
        if (statusOf(user.error()) != 500) noteFailedSignIn(call, *known ? form.Name : "unknown", user.error());
        return failedJson(call, user.error());
    }
    if (second.Enrol) return enrolAnswer(call, *second.Enrol);
    NewSession started;
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        auto made = startSession(session, *user, call.Request.remoteAddress, now, second.CodeEntered ? now : 0);
        if (!made) return fail(made.error());
        started = std::move(*made);
        return audited(call, session, "sign-in", json::Value::object(), user->Name);
    });
    if (!wrote) return failedJson(call, wrote.error());
    auto shown = userJson(*call.Api.Db, *user);
    if (!shown) return failedJson(call, shown.error());
    json::Value body = {{"user", *shown}, {"csrf", started.Csrf}, {"version", serverVersion()}};
    if (!second.RecoveryCodes.empty()) body["recoveryCodes"] = second.RecoveryCodes; // shown this once
    auto answer = okJson(std::move(body));
    answer.headers.emplace_back("Set-Cookie", sessionCookie(call, started.Token, false));
    return answer;
}

ServerResponse signOutRoute(const PanelCall& call) {
    auto ended = call.Api.Db->write([&](Session& session) -> Result<void> {
        if (auto done = endSession(session, call.Token); !done) return done;
        return audited(call, session, "sign-out", json::Value::object());
    });
    if (!ended) return failedJson(call, ended.error());
    auto answer = okJson();
    answer.headers.emplace_back("Set-Cookie", sessionCookie(call, "", true));
    return answer;
}

ServerResponse meRoute(const PanelCall& call) {
    auto shown = userJson(*call.Api.Db, call.Signed->Account);
    if (!shown) return failedJson(call, shown.error());
    return okJson({{"user", *shown}, {"csrf", call.Signed->Csrf}, {"version", serverVersion()}});
}

} // namespace velkor::server
