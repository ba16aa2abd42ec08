/*
 * Adds accounts, looks them up and signs users in. A sign-in takes several steps: a read fetches
 * the account, a write counts the attempt as a failure in advance, the password is hashed between
 * transactions, and a last write forgets the failures once password and second factor both hold.
 * Failures and locks are kept per user and address, so a lock earned from one address does not
 * hold for another. Functions that take a Session work inside the caller's transaction, while
 * those that take a Database open their own.
 */
#include "server/panel/accounts.h"

#include <algorithm>

#include "base/text.h"
#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "server/panel/passwords.h"

namespace velkor::server {
namespace {

// One text for an unknown name, a wrong password, a disabled account and a lock, so the wording
// does not tell them apart. The five tries and the quarter of an hour are written out in it and do
// not follow maxFailedSignIns or lockedFor when those change.
constexpr std::string_view refused = "שם המשתמש או הסיסמה שגויים, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.";
constexpr std::string_view busy = "השרת עסוק בבקשות התחברות רבות. נסו שוב בעוד רגע.";

// An address's failures on an account untouched this long are forgotten, its
// locks' doubling too.
constexpr std::int64_t failuresForgottenAfter = 24 * 3600;

// An account together with its password hash. The hash stays in this struct: userWithID and signIn
// hand out only Account.
struct StoredUser {
    User Account;
    std::string PasswordHash;
    std::int64_t FailedSignIns = 0;
    std::int64_t LockedUntil = 0;
};

// storedUser reads the columns by position, so both queries must list the same ones in the same
// order.
constexpr std::string_view userByName =
    "SELECT id, name, role, password_hash, failed_sign_ins, locked_until, disabled FROM users WHERE name = ?";
constexpr std::string_view userByID =
    "SELECT id, name, role, password_hash, failed_sign_ins, locked_until, disabled FROM users WHERE id = ?";

// The account that query (userByName or userByID) finds with key.
Result<std::optional<StoredUser>> storedUser(Session& session, std::string_view query, Value key) {
    auto row = session.one(query, {std::move(key)});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredUser>{};
    const Row& r = **row;
    StoredUser user{.Account = {.ID = r.integer(0), .Name = r.text(1), .Role = r.text(2), .Disabled = r.integer(6) != 0},
                    .PasswordHash = r.text(3), .FailedSignIns = r.integer(4), .LockedUntil = r.integer(5)};
    auto tenants = session.query("SELECT tenant_id FROM user_tenants WHERE user_id = ? ORDER BY tenant_id", {user.Account.ID});
    if (!tenants) return fail(tenants.error());
    for (const auto& t : *tenants) user.Account.TenantIDs.push_back(t.integer(0));
    return std::optional<StoredUser>{std::move(user)};
}

// The length is in bytes, so 32 Hebrew letters in UTF-8 already fill it. The character is taken as
// unsigned because a signed one would make bytes from 0x80 up negative, and the test for control
// characters would then refuse every name outside ASCII.
bool wellFormedName(std::string_view name) {
    return !name.empty() && name.size() <= 64 &&
           std::ranges::none_of(name, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// Counts an attempt on the account from address as a failure, before its
// password is hashed: true when the account is locked for address, already or
// by this attempt, one past the failures allowed. Every right-hand side reads the
// row as it was, and the one statement is atomic on both engines, so attempts
// sent at once are each counted.
Result<bool> countAttempt(Database& db, std::int64_t userID, const std::string& address, std::int64_t now) {
    bool locked = false;
    auto counted = db.write([&](Session& session) -> Result<void> {
        // Clears out old rows of all accounts, not just this one. A row whose lock still runs is
        // kept however old it is.
        if (auto pruned = session.exec("DELETE FROM sign_in_failures WHERE updated < ? AND locked_until < ?",
                                       {now - failuresForgottenAfter, now});
            !pruned) {
            return pruned;
        }
        // Makes sure there is a row for the update below to change. An existing row is left as it
        // is, so its failures and its doubled next_lock survive.
        if (auto made = session.exec("INSERT INTO sign_in_failures (user_id, address, next_lock, updated) "
                                     "VALUES (?, ?, ?, ?) ON CONFLICT (user_id, address) DO NOTHING",
                                     {userID, address, lockedFor, now});
            !made) {
            return made;
        }
        // With maxFailedSignIns at 5, five attempts raise failures to 5; the sixth finds 5, sets
        // the lock to now plus next_lock, doubles next_lock up to maxLockedFor and puts failures
        // back to 0. While the lock runs, attempts change only updated, so they neither lengthen
        // it nor count towards the next one. The values are bound by position and must keep the
        // order of the question marks.
        auto row = session.one(
            "UPDATE sign_in_failures SET "
            "locked_until = CASE WHEN locked_until > ? THEN locked_until WHEN failures >= ? THEN ? + next_lock "
            "ELSE locked_until END, "
            "next_lock = CASE WHEN locked_until > ? OR failures < ? THEN next_lock WHEN next_lock * 2 > ? THEN ? "
            "ELSE next_lock * 2 END, "
            "failures = CASE WHEN locked_until > ? THEN failures WHEN failures >= ? THEN 0 ELSE failures + 1 END, "
            "updated = ? "
            "WHERE user_id = ? AND address = ? RETURNING locked_until",
            {now, maxFailedSignIns, now, now, maxFailedSignIns, maxLockedFor, maxLockedFor, now, maxFailedSignIns, now,
             userID, address});
        if (!row) return fail(row.error());
        // RETURNING gives the row after the update, so a lock that this very attempt started is
        // seen too.
        locked = *row && (*row)->integer(0) > now;
        return {};
    });
    if (!counted) return fail(counted.error());
    return locked;
}

// After a right password: forgets the address's failures when the second factor
// holds, unless attempts sent meanwhile locked the account for it (then false,
// and the lock stands).
Result<bool> clearedAfterSuccess(Database& db, const User& user, const std::string& address, std::int64_t now,
                                 const SecondFactor& secondFactor) {
    bool cleared = false;
    auto wrote = db.write([&](Session& session) -> Result<void> {
        cleared = false;
        auto lock = session.one("SELECT locked_until FROM sign_in_failures WHERE user_id = ? AND address = ?",
                                {user.ID, address});
        if (!lock) return fail(lock.error());
        // A locked address ends here, before the second factor is consulted. The write still
        // succeeds, with cleared left false.
        if (*lock && (*lock)->integer(0) > now) return {};
        auto second = secondFactor(session, user);
        if (!second) return fail(second.error());
        // A second factor that does not hold leaves the row alone, so the attempt counted
        // beforehand stands as a failure even though the password was right.
        if (!*second) return {};
        // An attempt counted since the read above may have locked the account:
        // the delete leaves such a lock standing.
        if (auto gone = session.exec("DELETE FROM sign_in_failures WHERE user_id = ? AND address = ? AND locked_until <= ?",
                                     {user.ID, address, now});
            !gone) {
            return gone;
        }
        // Reads again because the delete does not say whether it spared a row: no row, or one
        // whose lock is over, means the sign-in may go on.
        auto left = session.one("SELECT locked_until FROM sign_in_failures WHERE user_id = ? AND address = ?",
                                {user.ID, address});
        if (!left) return fail(left.error());
        cleared = !*left || (*left)->integer(0) <= now;
        return {};
    });
    if (!wrote) return fail(wrote.error());
    return cleared;
}

} // namespace

bool wellFormedUserName(std::string_view name) { return wellFormedName(name); }

// admin() is asked first because addUser stores no tenants for an admin, whose empty list would
// otherwise refuse everything.
bool User::mayManage(std::int64_t tenantID) const {
    return admin() || std::ranges::find(TenantIDs, tenantID) != TenantIDs.end();
}

Result<User> addUser(Session& session, std::string_view name, std::string_view role,
                     const std::vector<std::string>& tenants, const std::string& passwordHash, std::int64_t now) {
    if (!wellFormedName(name)) return refuse(errBadRequest, "a user name is 1 to 64 characters, without spaces");
    if (role != "admin" && role != "technician") return refuse(errBadRequest, "--role is admin or technician");
    if (role == "technician" && tenants.empty()) return refuse(errBadRequest, "a technician needs at least one --tenant");
    auto existing = storedUser(session, userByName, std::string(name));
    if (!existing) return fail(existing.error());
    if (*existing) return refuse(errBadRequest, "there is already a user named " + std::string(name));
    User user{.Name = std::string(name), .Role = std::string(role)};
    for (const auto& tenantName : tenants) {
        auto tenant = tenantNamed(session, tenantName);
        if (!tenant) return fail(tenant.error());
        // A tenant named twice is kept once, so that the inserts below do not write the same pair
        // twice.
        if (std::ranges::find(user.TenantIDs, tenant->ID) == user.TenantIDs.end()) user.TenantIDs.push_back(tenant->ID);
    }
    if (user.admin()) user.TenantIDs.clear(); // an admin sees every tenant, later ones too
    auto row = session.one("INSERT INTO users (name, role, password_hash, created) VALUES (?, ?, ?, ?) RETURNING id",
                           {user.Name, user.Role, passwordHash, now});
    if (!row) return fail(row.error());
    user.ID = (*row)->integer(0);
    for (const auto tenantID : user.TenantIDs) {
        // The user's row is already in place when one of these inserts fails, so the caller has to
        // run addUser in a transaction that it gives up on error.
        if (auto named = session.exec("INSERT INTO user_tenants (user_id, tenant_id) VALUES (?, ?)", {user.ID, tenantID});
            !named) {
            return fail(named.error());
        }
    }
    return user;
}

// An id without an account gives an empty optional, not an error. A disabled account is returned
// like any other, so the caller has to look at Disabled.
Result<std::optional<User>> userWithID(Session& session, std::int64_t id) {
    auto found = storedUser(session, userByID, id);
    if (!found) return fail(found.error());
    if (!*found) return std::optional<User>{};
    return std::optional<User>{std::move((*found)->Account)};
}

Result<User> signIn(Database& db, HashGate& gate, const SignInAttempt& attempt, std::int64_t now,
                    const SecondFactor& secondFactor) {
    const auto address = addressKey(attempt.Address);
    std::optional<StoredUser> user;
    auto read = db.read([&](Session& session) -> Result<void> {
        auto found = storedUser(session, userByName, std::string(attempt.Name));
        if (!found) return fail(found.error());
        user = std::move(*found);
        return {};
    });
    if (!read) return fail(read.error());
    bool locked = false;
    if (user) {
        // Only a known account is counted; an unknown name has no user id to keep a row under.
        // Counting before the hash means that the guess is on record even if the rest never
        // finishes.
        auto counted = countAttempt(db, user->Account.ID, address, now);
        if (!counted) return fail(counted.error());
        locked = *counted;
    }
    const auto turn = gate.enter();
    if (!turn) return refuse(errTooMany, std::string(busy));
    // A locked account and an unknown name cost a hash too, so that the time of
    // the answer tells nothing.
    const bool matches = passwordMatches(user && !locked ? user->PasswordHash : decoyPasswordHash(), attempt.Password);
    // The lock gets its own error kind for the caller, though the text shown is the same. It is
    // tested before matches, which for a locked account was worked out against the decoy hash.
    if (user && locked) return refuse(errAccountLocked, std::string(refused));
    if (!user || !matches || user->Account.Disabled) return refuse(errForbidden, std::string(refused));
    // Reached only with the right password on an enabled account, so a disabled one keeps its
    // counted failures. False here means a second factor that did not hold or a lock set in the
    // meantime.
    auto cleared = clearedAfterSuccess(db, user->Account, address, now, secondFactor);
    if (!cleared) return fail(cleared.error());
    if (!*cleared) return refuse(errForbidden, std::string(refused));
    return std::move(user->Account);
}

// Tells only whether the name is taken; a disabled account counts as well.
Result<bool> userNamed(Database& db, std::string_view name) {
    bool found = false;
    auto read = db.read([&](Session& session) -> Result<void> {
        auto row = session.one("SELECT id FROM users WHERE name = ?", {std::string(name)});
        if (!row) return fail(row.error());
        found = row->has_value();
        return {};
    });
    if (!read) return fail(read.error());
    return found;
}

// Drops the user's rows for every address, and with them the doubled lock times, so the next
// failure starts again from lockedFor.
Result<void> clearSignInFailures(Session& session, std::int64_t userID) {
    return session.exec("DELETE FROM sign_in_failures WHERE user_id = ?", {userID});
}

} // namespace velkor::server
