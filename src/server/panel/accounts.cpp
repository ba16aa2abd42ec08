#include "server/panel/accounts.h"

#include <algorithm>

#include "base/text.h"
#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "server/panel/passwords.h"

namespace velkor::server {
namespace {

constexpr std::string_view refused = "שם המשתמש או הסיסמה שגויים, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.";

struct StoredUser {
    User Account;
    std::string PasswordHash;
    std::int64_t FailedSignIns = 0;
    std::int64_t LockedUntil = 0;
};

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

bool wellFormedName(std::string_view name) {
    return !name.empty() && name.size() <= 64 &&
           std::ranges::none_of(name, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

} // namespace

bool wellFormedUserName(std::string_view name) { return wellFormedName(name); }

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
        if (std::ranges::find(user.TenantIDs, tenant->ID) == user.TenantIDs.end()) user.TenantIDs.push_back(tenant->ID);
    }
    if (user.admin()) user.TenantIDs.clear(); // an admin sees every tenant, later ones too
    auto row = session.one("INSERT INTO users (name, role, password_hash, created) VALUES (?, ?, ?, ?) RETURNING id",
                           {user.Name, user.Role, passwordHash, now});
    if (!row) return fail(row.error());
    user.ID = (*row)->integer(0);
    for (const auto tenantID : user.TenantIDs) {
        if (auto named = session.exec("INSERT INTO user_tenants (user_id, tenant_id) VALUES (?, ?)", {user.ID, tenantID});
            !named) {
            return fail(named.error());
        }
    }
    return user;
}

Result<std::optional<User>> userWithID(Session& session, std::int64_t id) {
    auto found = storedUser(session, userByID, id);
    if (!found) return fail(found.error());
    if (!*found) return std::optional<User>{};
    return std::optional<User>{std::move((*found)->Account)};
}

Result<User> signIn(Database& db, std::string_view name, std::string_view password, std::int64_t now) {
    std::optional<StoredUser> user;
    auto read = db.read([&](Session& session) -> Result<void> {
        auto found = storedUser(session, userByName, std::string(name));
        if (!found) return fail(found.error());
        user = std::move(*found);
        return {};
    });
    if (!read) return fail(read.error());
    const bool matches = passwordMatches(user ? user->PasswordHash : decoyPasswordHash(), password);
    if (!user) return refuse(errForbidden, std::string(refused));
    const bool locked = user->LockedUntil > now;
    const bool accepted = matches && !locked && !user->Account.Disabled;
    auto noted = db.write([&](Session& session) {
        if (accepted) return session.exec("UPDATE users SET failed_sign_ins = 0 WHERE id = ?", {user->Account.ID});
        if (locked) return Result<void>{}; // a locked account's clock is not pushed on by more guesses
        // Every right-hand side reads the row as it was.
        return session.exec("UPDATE users SET "
                            "locked_until = CASE WHEN failed_sign_ins + 1 >= ? THEN ? ELSE locked_until END, "
                            "failed_sign_ins = CASE WHEN failed_sign_ins + 1 >= ? THEN 0 ELSE failed_sign_ins + 1 END "
                            "WHERE id = ?",
                            {maxFailedSignIns, now + lockedFor, maxFailedSignIns, user->Account.ID});
    });
    if (!noted) return fail(noted.error());
    if (!accepted) return refuse(errForbidden, std::string(refused));
    return std::move(user->Account);
}

} // namespace velkor::server
