/*
 * Runs the SQL behind account upkeep on a Session the caller has opened, so nothing here begins or
 * commits a transaction. Disabling and removing go through keepAnAdmin before they write, and what
 * it locks and counts holds until that transaction ends. Sessions are stored under a token hash;
 * listings show a second hash derived from it, and ending one session recomputes that value over
 * the account's rows to find the match. Passing a token hash to the functions that end sessions
 * spares that one row. The first failed step returns its error and skips the rest, so the caller
 * must not commit what came before it.
 */
#include "server/panel/user_admin.h"

#include <algorithm>
#include <map>

#include "server/core/secrets.h"
#include "server/panel/passwords.h"
#include "server/panel/sessions.h"

namespace velkor::server {
namespace {

// Held by every change that could leave no enabled admin, so that two of them
// (from two processes on PostgreSQL) cannot each see the other admin still
// enabled. Lock order: this one first, then the audit log's.
constexpr std::int64_t adminsLock = 0x61646d696e73;

// A session is live while both limits hold: used within sessionIdleLimit and created within
// sessionLifetime, each bound included. listUsers repeats the same two conditions in its join, so
// change them together or its count will disagree with this list. The token hash breaks ties
// between sessions created in the same second, which keeps the order stable.
constexpr std::string_view liveSessionsOf =
    "SELECT token_hash, address, created, last_used FROM panel_sessions "
    "WHERE user_id = ? AND last_used >= ? AND created >= ? ORDER BY created DESC, token_hash";

// The same stored hash gives the same ID each time, which is what lets endSessionWithID find a row
// from an ID shown earlier. Changing the prefix or the length makes IDs already on an open page
// match nothing.
std::string publicSessionID(std::string_view tokenHash) {
    return secretHash("panel session " + std::string(tokenHash)).substr(0, 32);
}

// Refuses a change that would leave no enabled admin but user. What user is now
// is read again under the lock: another change may have come first.
Result<void> keepAnAdmin(Session& session, const User& user) {
    // Locked before counting and held to the end of the transaction, so the count is still true
    // when the caller's update or delete lands.
    if (auto locked = session.lockUntilEnd(adminsLock); !locked) return locked;
    // Column 0 counts the other enabled admins, column 1 is 1 when user is one. With admins 1 and
    // 2 enabled, disabling 1 reads (1, 1) and passes; disabling 2 afterwards reads (0, 1) and is
    // refused. A technician or an already disabled admin reads 0 in column 1 and passes whatever
    // column 0 says.
    auto admins = session.one("SELECT SUM(CASE WHEN id <> ? THEN 1 ELSE 0 END), SUM(CASE WHEN id = ? THEN 1 ELSE 0 END) "
                              "FROM users WHERE role = 'admin' AND disabled = 0",
                              {user.ID, user.ID});
    if (!admins) return fail(admins.error());
    const bool isEnabledAdmin = (*admins)->integer(1) > 0;
    if (isEnabledAdmin && (*admins)->integer(0) == 0) {
        return refuse(errLastAdmin, user.Name + " is the last enabled admin: make or enable another admin first");
    }
    return {};
}

// Every technician's tenants by name, keyed by the account's id.
Result<std::map<std::int64_t, std::vector<std::string>>> tenantNamesByUser(Session& session) {
    auto rows = session.query("SELECT u.user_id, t.name FROM user_tenants u JOIN tenants t ON t.id = u.tenant_id "
                              "ORDER BY u.user_id, t.name",
                              {});
    if (!rows) return fail(rows.error());
    // An account without tenant rows gets no entry here, so look it up with find. The query's
    // order leaves each list sorted by name.
    std::map<std::int64_t, std::vector<std::string>> names;
    for (const auto& row : *rows) names[row.integer(0)].push_back(row.text(1));
    return names;
}

} // namespace

Result<std::vector<UserListing>> listUsers(Session& session, std::int64_t now) {
    // The time limits stand in the join's ON, not in a WHERE, so an account without live sessions
    // still gets a row, with 0 sessions and 0 as last use. The lock comes from a subquery because
    // joining sign_in_failures as well would multiply the session count.
    auto rows = session.query(
        "SELECT u.id, u.name, u.role, u.disabled, "
        "COALESCE((SELECT MAX(f.locked_until) FROM sign_in_failures f WHERE f.user_id = u.id), 0), u.created, "
        "COUNT(s.token_hash), COALESCE(MAX(s.last_used), 0) FROM users u LEFT JOIN panel_sessions s ON s.user_id = u.id "
        "AND s.last_used >= ? AND s.created >= ? GROUP BY u.id, u.name, u.role, u.disabled, u.created "
        "ORDER BY u.name",
        {now - sessionIdleLimit, now - sessionLifetime});
    if (!rows) return fail(rows.error());
    auto tenants = tenantNamesByUser(session);
    if (!tenants) return fail(tenants.error());
    std::vector<UserListing> users;
    for (const auto& r : *rows) {
        // A lock whose time has come is over: locked until 1000 with now at 1000 lists as not
        // locked, with LockedUntil 0.
        const bool locked = r.integer(4) > now;
        UserListing user{.Name = r.text(1), .Role = r.text(2), .Disabled = r.integer(3) != 0, .Locked = locked,
                         .LockedUntil = locked ? r.integer(4) : 0, .Created = r.integer(5), .Sessions = r.integer(6),
                         .LastUsed = r.integer(7)};
        if (auto named = tenants->find(r.integer(0)); named != tenants->end()) user.Tenants = std::move(named->second);
        users.push_back(std::move(user));
    }
    return users;
}

Result<User> userNamed(Session& session, std::string_view name) {
    auto row = session.one("SELECT id FROM users WHERE name = ?", {std::string(name)});
    if (!row) return fail(row.error());
    if (*row) {
        auto user = userWithID(session, (*row)->integer(0));
        if (!user) return fail(user.error());
        // An id that no longer yields a user falls through to the same refusal as an unknown name.
        if (*user) return std::move(**user);
    }
    return refuse(errNoSuchUser, "there is no user named " + std::string(name));
}

Result<std::string> newPasswordHash(std::string_view password) {
    // Both bounds are checked before the costly hash and both are inclusive: a size of 1024
    // passes, 1025 is refused.
    if (password.size() < minPasswordLength) {
        return refuse(errShortPassword, "a password has at least " + std::to_string(minPasswordLength) + " characters");
    }
    if (password.size() > maxPasswordLength) {
        return refuse(errLongPassword, "a password has at most " + std::to_string(maxPasswordLength) + " characters");
    }
    return hashPassword(password);
}

Result<void> setPasswordHash(Session& session, const User& user, const std::string& hash,
                             std::string_view keepTokenHash) {
    auto set = session.exec("UPDATE users SET password_hash = ? WHERE id = ?", {hash, user.ID});
    if (!set) return set;
    if (auto cleared = clearSignInFailures(session, user.ID); !cleared) return cleared;
    // Sessions opened with the old password end here, in the transaction that stores the new hash.
    auto ended = endSessionsOf(session, user.ID, keepTokenHash);
    if (!ended) return fail(ended.error());
    return {};
}

Result<void> setDisabled(Session& session, const User& user, bool disabled) {
    // Enabling skips the lock and the count because it cannot lower the number of enabled admins.
    // It does not bring back sessions ended by an earlier disabling; the user signs in again.
    if (disabled) {
        if (auto kept = keepAnAdmin(session, user); !kept) return kept;
        if (auto ended = endSessionsOf(session, user.ID); !ended) return fail(ended.error());
    }
    return session.exec("UPDATE users SET disabled = ? WHERE id = ?", {std::int64_t{disabled ? 1 : 0}, user.ID});
}

Result<void> removeUser(Session& session, const User& user) {
    // Comes before the deletes because it counts user's own row, and because the admins lock must
    // be the first one taken.
    if (auto kept = keepAnAdmin(session, user); !kept) return kept;
    // Everything that names the account goes with it; its audit entries keep its name.
    for (const auto* sql : {"DELETE FROM panel_sessions WHERE user_id = ?", "DELETE FROM user_tenants WHERE user_id = ?",
                            "DELETE FROM sign_in_failures WHERE user_id = ?", "DELETE FROM recovery_codes WHERE user_id = ?",
                            "DELETE FROM authenticators WHERE user_id = ?", "DELETE FROM users WHERE id = ?"}) {
        // The users row goes last, after the rows that refer to it by user_id.
        if (auto done = session.exec(sql, {user.ID}); !done) return done;
    }
    return {};
}

Result<void> unlockUser(Session& session, const User& user) { return clearSignInFailures(session, user.ID); }

Result<std::vector<SessionListing>> sessionsOf(Session& session, std::int64_t userID, std::int64_t now,
                                               std::string_view currentTokenHash) {
    auto rows = session.query(liveSessionsOf, {userID, now - sessionIdleLimit, now - sessionLifetime});
    if (!rows) return fail(rows.error());
    std::vector<SessionListing> sessions;
    for (const auto& r : *rows) {
        // Without a current hash no session is marked, which suits a caller that has no session of
        // its own.
        sessions.push_back({.ID = publicSessionID(r.text(0)), .Address = r.text(1), .Start = r.integer(2),
                            .LastUse = r.integer(3), .Current = !currentTokenHash.empty() && r.text(0) == currentTokenHash});
    }
    return sessions;
}

Result<std::int64_t> endSessionsOf(Session& session, std::int64_t userID, std::string_view keepTokenHash) {
    // There is no time limit here, so expired rows are deleted and counted too; the result can
    // exceed the live sessions a listing showed. RETURNING yields one row per deleted session, and
    // their number is the count.
    auto ended = session.query("DELETE FROM panel_sessions WHERE user_id = ? AND token_hash <> ? RETURNING token_hash",
                               {userID, std::string(keepTokenHash)});
    if (!ended) return fail(ended.error());
    return static_cast<std::int64_t>(ended->size());
}

Result<bool> endSessionWithID(Session& session, std::int64_t userID, std::string_view id) {
    // An account holds a few sessions: its own are read and matched here, rather
    // than storing a second identifier beside each hash.
    auto rows = session.query("SELECT token_hash FROM panel_sessions WHERE user_id = ?", {userID});
    if (!rows) return fail(rows.error());
    // The search covers userID's rows alone, so an ID belonging to another account ends as false,
    // the same answer as an ID that does not exist.
    const auto found = std::ranges::find_if(*rows, [&](const Row& r) { return publicSessionID(r.text(0)) == id; });
    if (id.empty() || found == rows->end()) return false;
    auto ended = session.exec("DELETE FROM panel_sessions WHERE token_hash = ? AND user_id = ?", {found->text(0), userID});
    if (!ended) return fail(ended.error());
    return true;
}

} // namespace velkor::server
