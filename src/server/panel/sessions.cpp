#include "server/panel/sessions.h"

#include "server/core/secrets.h"

namespace velkor::server {
namespace {

constexpr std::int64_t useNotedEvery = 5 * 60;

} // namespace

Result<NewSession> startSession(Session& session, const User& user, std::string_view address, std::int64_t now,
                                std::int64_t codeAt) {
    auto token = newSecret(32);
    if (!token) return fail(token.error());
    auto csrf = newSecret(32);
    if (!csrf) return fail(csrf.error());
    // Sessions left to expire are cleared here, where they would otherwise pile up.
    if (auto cleared = session.exec("DELETE FROM panel_sessions WHERE last_used < ? OR created < ?",
                                    {now - sessionIdleLimit, now - sessionLifetime});
        !cleared) {
        return fail(cleared.error());
    }
    auto made = session.exec(
        "INSERT INTO panel_sessions (token_hash, user_id, csrf, address, created, last_used, code_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {secretHash(*token), user.ID, *csrf, std::string(address), now, now, codeAt});
    if (!made) return fail(made.error());
    return NewSession{.Token = std::move(*token), .Csrf = std::move(*csrf)};
}

Result<std::optional<PanelSession>> liveSession(Database& db, std::string_view token, std::int64_t now) {
    if (token.empty()) return std::optional<PanelSession>{};
    const auto hash = secretHash(token);
    std::optional<PanelSession> found;
    std::int64_t lastUsed = 0;
    auto read = db.read([&](Session& session) -> Result<void> {
        auto row = session.one("SELECT user_id, csrf, last_used, created, code_at FROM panel_sessions WHERE token_hash = ?",
                               {hash});
        if (!row) return fail(row.error());
        if (!*row || (*row)->integer(2) < now - sessionIdleLimit || (*row)->integer(3) < now - sessionLifetime) return {};
        lastUsed = (*row)->integer(2);
        auto user = userWithID(session, (*row)->integer(0));
        if (!user) return fail(user.error());
        if (*user && !(*user)->Disabled) {
            found = PanelSession{.Account = std::move(**user), .Csrf = (*row)->text(1), .CodeAt = (*row)->integer(4)};
        }
        return {};
    });
    if (!read) return fail(read.error());
    if (found && now - lastUsed >= useNotedEvery) {
        auto noted = db.write([&](Session& session) {
            return session.exec("UPDATE panel_sessions SET last_used = ? WHERE token_hash = ?", {now, hash});
        });
        if (!noted) return fail(noted.error());
    }
    return found;
}

Result<void> noteCodeEntered(Session& session, std::string_view token, std::int64_t now) {
    return session.exec("UPDATE panel_sessions SET code_at = ? WHERE token_hash = ?", {now, secretHash(token)});
}

Result<void> endSession(Session& session, std::string_view token) {
    return session.exec("DELETE FROM panel_sessions WHERE token_hash = ?", {secretHash(token)});
}

} // namespace velkor::server
