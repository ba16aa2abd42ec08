// user totp NAME: a new authenticator for an account, for a break-glass reset and
// for scripted set-ups.

#include "server/cli/command_env.h"
#include "server/core/data_folder.h"
#include "server/core/refusal.h"
#include "server/panel/authenticators.h"

namespace velkor::server {

// The URI is printed once and never stored or logged in the clear; the account's
// sessions end, since whoever held the old authenticator may hold them.
int userTotp(const CommandEnv& env) {
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    auto secret = serverSecret(*folder);
    if (!secret) return failed(env, secret.error());
    const auto key = authenticatorKey(*secret);
    Enrolment made;
    const auto ran = writingAudited(env, "user totp", [&](Session& session) -> Result<json::Value> {
        auto row = session.one("SELECT id FROM users WHERE name = ?", {env.Args.Words[0]});
        if (!row) return fail(row.error());
        if (!*row) return refuse(errNotFound, "there is no user named " + env.Args.Words[0]);
        auto user = userWithID(session, (*row)->integer(0));
        if (!user) return fail(user.error());
        auto enrolled = enrolAuthenticator(session, **user, key, env.Now());
        if (!enrolled) return fail(enrolled.error());
        made = std::move(*enrolled);
        if (auto ended = session.exec("DELETE FROM panel_sessions WHERE user_id = ?", {(*user)->ID}); !ended) {
            return fail(ended.error());
        }
        return json::Value{{"name", (*user)->Name}};
    });
    if (ran == 0) env.Out << made.Uri << "\n";
    return ran;
}

} // namespace velkor::server
