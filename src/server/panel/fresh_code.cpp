// Re-authentication before mass actions: one check that each such route makes,
// and the route by which the page confirms with a code.

#include "base/json.h"
#include "server/core/http_answers.h"
#include "server/core/log.h"
#include "server/core/refusal.h"
#include "server/panel/authenticators.h"
#include "server/panel/panel_call.h"

namespace velkor::server {
namespace {

struct CodeForm {
    std::string Code;
};

template <class F>
void fields(F& f, CodeForm& form) {
    f("code", form.Code);
}

} // namespace

std::optional<ServerResponse> requireFreshCode(const PanelCall& call) {
    const auto codeAt = call.Signed ? call.Signed->CodeAt : 0;
    if (codeAt > 0 && call.Api.Now() - codeAt <= freshCodeFor) return std::nullopt;
    return jsonAnswer(403, {{"ok", false},
                            {"needsCode", true},
                            {"error", "פעולה זו רחבה: אשרו אותה בקוד מאפליקציית האימות ונסו שוב."}});
}

// A wrong code is counted against the address's budget, as a sign-in is: the
// session alone must not be a way to guess codes. No code at all only asks
// whether one is fresh (answered as a mass action's route would), guessing
// nothing: the page asks so before it sends a body that such a route refuses
// unread, which a browser still sending may never see.
ServerResponse confirmCodeRoute(const PanelCall& call) {
    CodeForm form;
    if (!json::unmarshal(call.Request.body, form)) return failedJson(call, Error("הבקשה אינה תקינה.", errBadRequest));
    if (form.Code.empty()) return requireFreshCode(call).value_or(okJson());
    const auto now = call.Api.Now();
    if (const auto wait = call.Api.SignIns->Addresses.take(addressKey(call.Request.remoteAddress), now); wait > 0) {
        tally(call.Api.Counts, &Tallies::CodesThrottled);
        logLine("code throttled: user=" + quotedValue(call.Signed->Account.Name) + " address=" + call.Request.remoteAddress);
        auto answer = jsonAnswer(429, {{"ok", false}, {"error", "יותר מדי ניסיונות מכתובת זו. נסו שוב בעוד " +
                                                                     std::to_string(wait) + " שניות."}});
        answer.headers.emplace_back("Retry-After", std::to_string(wait));
        return answer;
    }
    bool taken = false;
    auto wrote = call.Api.Db->write([&](Session& session) -> Result<void> {
        // A current code only: a recovery code is a way in, not a confirmation.
        Result<bool> accepted = false;
        if (looksLikeTotpCode(form.Code)) {
            accepted = acceptCode(session, call.Signed->Account.ID, call.Api.AuthenticatorKey, form.Code, now);
        }
        if (!accepted) return fail(accepted.error());
        taken = *accepted;
        if (taken) {
            if (auto noted = noteCodeEntered(session, call.Token, now); !noted) return noted;
        }
        return audited(call, session, taken ? "code confirmed" : "code refused", json::Value::object());
    });
    if (!wrote) return failedJson(call, wrote.error());
    if (!taken) {
        tally(call.Api.Counts, &Tallies::CodesRefused);
        logLine("code refused: user=" + quotedValue(call.Signed->Account.Name) + " address=" + call.Request.remoteAddress);
    }
    if (!taken) return jsonAnswer(403, {{"ok", false}, {"error", "הקוד לא התקבל. הזינו את הקוד הנוכחי מהאפליקציה."}});
    return okJson();
}

} // namespace velkor::server
