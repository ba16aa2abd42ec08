// The commands that keep the support team's accounts (user_admin.h), each change
// audited like every other command's.

#include <algorithm>
#include <ostream>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "server/cli/command_env.h"
#include "server/panel/user_admin.h"

namespace velkor::server {
namespace {

// Zero seconds stands for a moment that never came, so it must not be formatted as a date in 1970.
std::string when(std::int64_t seconds) {
    return seconds == 0 ? "never" : formatRFC3339(Timestamp{.seconds = seconds});
}

// The two conditions are independent: an account that is both disabled and locked shows as
// "disabled,locked until ...", in a single column.
std::string stateOf(const UserListing& u) {
    std::string state = u.Disabled ? "disabled" : "enabled";
    if (u.Locked) state += ",locked until " + when(u.LockedUntil);
    return state;
}

// {"a", "b"} gives "a,b"; an empty list gives "-", so that the column is not blank between its
// tabs.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ",") + terminalField(name);
    return text.empty() ? "-" : text;
}

// A change to the account NAME, audited as action with the account's name.
int changingUser(const CommandEnv& env, std::string_view action, Result<void> (*change)(Session&, const User&)) {
    // Lookup and change share one session, so change acts on the user just read in it, and an
    // error from either goes back through writingAudited. As change is a plain function pointer, a
    // lambda passed for it can't capture anything.
    return writingAudited(env, action, [&](Session& session) -> Result<json::Value> {
        auto user = userNamed(session, env.Args.Words[0]);
        if (!user) return fail(user.error());
        if (auto done = change(session, *user); !done) return fail(done.error());
        return json::Value{{"name", user->Name}};
    });
}

} // namespace

int userList(const CommandEnv& env) {
    return reading(env, [&](Session& session) -> Result<void> {
        auto users = listUsers(session, env.Now());
        if (!users) return fail(users.error());
        if (env.Args.flag("--json")) {
            env.Out << json::writeIndented(json::encode(*users, json::emptyAsArray)) << "\n";
            return {};
        }
        for (const auto& u : *users) {
            // The columns are name, role, tenants, state, sessions and last use, split by tabs; a
            // script that cuts them by position depends on this order.
            env.Out << terminalField(u.Name) << "\t" << terminalField(u.Role) << "\t" << joined(u.Tenants) << "\t" << stateOf(u) << "\t"
                    << u.Sessions << "\t" << when(u.LastUsed) << "\n";
        }
        return {};
    });
}

int userPasswd(const CommandEnv& env) {
    auto password = env.ReadPassword();
    if (!password) return failed(env, password.error());
    auto hash = newPasswordHash(*password); // before the transaction: a hash takes a tenth of a second
    if (!hash) return failed(env, hash.error());
    // Reading and hashing the password may both fail, and either failure returns before this
    // point, with the account untouched.
    return writingAudited(env, "user passwd", [&](Session& session) -> Result<json::Value> {
        auto user = userNamed(session, env.Args.Words[0]);
        if (!user) return fail(user.error());
        if (auto set = setPasswordHash(session, *user, *hash); !set) return fail(set.error());
        return json::Value{{"name", user->Name}};
    });
}

int userDisable(const CommandEnv& env) {
    // setDisabled takes a third argument that change has no room for, so the lambda fixes it: true
    // here, false in userEnable.
    return changingUser(env, "user disable", [](Session& s, const User& u) { return setDisabled(s, u, true); });
}

int userEnable(const CommandEnv& env) {
    return changingUser(env, "user enable", [](Session& s, const User& u) { return setDisabled(s, u, false); });
}

int userRemove(const CommandEnv& env) { return changingUser(env, "user remove", removeUser); }

int userUnlock(const CommandEnv& env) { return changingUser(env, "user unlock", unlockUser); }

int userSessions(const CommandEnv& env) {
    if (env.Args.flag("--revoke")) {
        // Declared outside the lambda because writingAudited hands back only an exit code; the
        // lambda leaves the count here for printing.
        std::int64_t ended = 0;
        const int code = writingAudited(env, "user sessions revoke", [&](Session& session) -> Result<json::Value> {
            auto user = userNamed(session, env.Args.Words[0]);
            if (!user) return fail(user.error());
            auto count = endSessionsOf(session, user->ID);
            if (!count) return fail(count.error());
            ended = *count;
            return json::Value{{"name", user->Name}, {"sessions", ended}};
        });
        // Printed only after writingAudited reports success, so a failed revocation shows no count
        // of ended sessions.
        if (code == 0) env.Out << ended << "\n";
        return code;
    }
    // Without --revoke the sessions are only listed, one per line: address, start, last use.
    return reading(env, [&](Session& session) -> Result<void> {
        auto user = userNamed(session, env.Args.Words[0]);
        if (!user) return fail(user.error());
        auto sessions = sessionsOf(session, user->ID, env.Now());
        if (!sessions) return fail(sessions.error());
        for (const auto& s : *sessions) env.Out << terminalField(s.Address) << "\t" << when(s.Start) << "\t" << when(s.LastUse) << "\n";
        return {};
    });
}

} // namespace velkor::server
