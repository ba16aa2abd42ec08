#include "server/fleet/tenants.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "server/core/refusal.h"
#include "server/core/secrets.h"
#include "wire/enroll_key.h"

namespace velkor::server {
namespace {

constexpr std::size_t keyBytes = enrollKeyBytes;
constexpr std::int64_t day = 24 * 60 * 60;

constexpr std::string_view askForANewKey = " בקשו מהתמיכה מפתח חדש והזינו אותו בהגדרות.";

std::string unknownKey() {
    return "מפתח הרישום אינו מוכר לשרת. בדקו שהוזן במלואו, או" + std::string(askForANewKey);
}

constexpr std::string_view tenantColumns = "SELECT id, name, bootstrap, allowed_signers FROM tenants ";

// The stored list was checked when written; a list that does not read is kept
// empty rather than guessed at.
Tenant tenantOf(const Row& row) {
    Tenant tenant{row.integer(0), row.text(1), row.integer(2) != 0, {}};
    if (!json::unmarshal(row.text(3), tenant.AllowedSigners)) tenant.AllowedSigners.clear();
    return tenant;
}

std::string derivedKey(std::string_view secret, std::int64_t keyID) {
    return secretHash(std::string(secret) + "/bootstrap/" + std::to_string(keyID)).substr(0, keyBytes * 2);
}

constexpr std::string_view keyColumns =
    "SELECT k.id, k.tenant_id, t.name, k.quarantine, k.bootstrap, k.revoked, k.expires, k.max_uses, k.uses, "
    "k.last_used, k.last_address, k.created FROM enroll_keys k JOIN tenants t ON t.id = k.tenant_id ";

KeyListing keyOf(const Row& row) {
    return {.ID = row.integer(0), .TenantID = row.integer(1), .Tenant = row.text(2), .Quarantine = row.integer(3) != 0,
            .Bootstrap = row.integer(4) != 0, .Revoked = row.integer(5) != 0, .Expires = row.integer(6),
            .MaxUses = row.integer(7), .Uses = row.integer(8), .LastUsed = row.integer(9), .LastAddress = row.text(10),
            .Created = row.integer(11)};
}

} // namespace

Result<std::string> freeTenantName(Session& session, std::string_view name) {
    std::string clean(trimSpace(name));
    if (clean.empty() || clean.size() > 100 || withoutControls(clean) != clean) {
        return refuse(errBadRequest, "a tenant's name is 1 to 100 characters, without control characters");
    }
    auto existing = tenantNamed(session, clean);
    if (existing) return refuse(errBadRequest, "there is already a tenant named " + clean);
    if (!existing.error().is(errNotFound)) return fail(existing.error());
    return clean;
}

Result<Tenant> addTenant(Session& session, std::string_view name, std::int64_t now) {
    auto checked = freeTenantName(session, name);
    if (!checked) return fail(checked.error());
    const std::string& clean = *checked;
    auto row = session.one("INSERT INTO tenants (name, created) VALUES (?, ?) RETURNING id", {clean, now});
    if (!row) return fail(row.error());
    return Tenant{(*row)->integer(0), clean, false, {}};
}

Result<Tenant> tenantNamed(Session& session, std::string_view name) {
    auto row = session.one(std::string(tenantColumns) + "WHERE name = ?", {std::string(trimSpace(name))});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, "no tenant named " + std::string(name));
    return tenantOf(**row);
}

Result<std::vector<Tenant>> listTenants(Session& session) {
    auto rows = session.query(std::string(tenantColumns) + "ORDER BY name", {});
    if (!rows) return fail(rows.error());
    std::vector<Tenant> tenants;
    for (const auto& row : *rows) tenants.push_back(tenantOf(row));
    return tenants;
}

Result<void> checkTenantSigners(const SignerList& signers) {
    if (signers.size() > maxAllowedSigners) {
        return refuse(errBadRequest, "at most " + std::to_string(maxAllowedSigners) + " allowed publishers");
    }
    if (auto checked = checkAllowedSigners(signers); !checked) return refuse(errBadRequest, checked.error().text());
    // Bounded well inside a trailer's body, which also carries the address and key.
    if (json::marshal(signers).size() > maxAllowedSignersText) {
        return refuse(errBadRequest, "the allowed publishers are too long together");
    }
    return {};
}

Result<void> setAllowedSigners(Session& session, std::int64_t tenantID, const SignerList& signers) {
    if (auto checked = checkTenantSigners(signers); !checked) return checked;
    return session.exec("UPDATE tenants SET allowed_signers = ? WHERE id = ?", {json::marshal(signers), tenantID});
}

Result<std::string> createKey(Session& session, std::string_view tenantName, const KeyOptions& options,
                              std::int64_t now) {
    auto tenant = tenantNamed(session, tenantName);
    if (!tenant) return fail(tenant.error());
    if (options.ExpiresDays && *options.ExpiresDays <= 0) return refuse(errBadRequest, "--expires-days must be positive");
    if (options.MaxUses && *options.MaxUses <= 0) return refuse(errBadRequest, "--max-uses must be positive");
    auto key = newSecret(keyBytes);
    if (!key) return fail(key.error());
    const Value expires = options.ExpiresDays ? Value(now + *options.ExpiresDays * day) : Value();
    const Value maxUses = options.MaxUses ? Value(*options.MaxUses) : Value();
    auto inserted = session.exec(
        "INSERT INTO enroll_keys (tenant_id, key_hash, quarantine, expires, max_uses, created) VALUES (?, ?, ?, ?, ?, ?)",
        {tenant->ID, secretHash(*key), std::int64_t{options.Quarantine}, expires, maxUses, now});
    if (!inserted) return fail(inserted.error());
    return *key;
}

Result<RevokedKey> revokeKey(Session& session, std::string_view key) {
    auto row = session.one("UPDATE enroll_keys SET revoked = 1 WHERE key_hash = ? RETURNING id, tenant_id",
                           {secretHash(trimSpace(key))});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, "no such enrolment key");
    auto tenant = session.one("SELECT name FROM tenants WHERE id = ?", {(*row)->integer(1)});
    if (!tenant) return fail(tenant.error());
    return RevokedKey{.KeyID = (*row)->integer(0), .Tenant = *tenant ? (*tenant)->text(0) : ""};
}

Result<std::vector<KeyListing>> listKeys(Session& session) {
    auto rows = session.query(std::string(keyColumns) + "ORDER BY k.id DESC", {});
    if (!rows) return fail(rows.error());
    std::vector<KeyListing> keys;
    for (const auto& row : *rows) keys.push_back(keyOf(row));
    return keys;
}

Result<KeyListing> keyWithID(Session& session, std::int64_t id) {
    auto row = session.one(std::string(keyColumns) + "WHERE k.id = ?", {id});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, "no such enrolment key");
    return keyOf(**row);
}

Result<void> revokeKeyWithID(Session& session, std::int64_t id) {
    auto row = session.one("UPDATE enroll_keys SET revoked = 1 WHERE id = ? RETURNING id", {id});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errNotFound, "no such enrolment key");
    return {};
}

Result<void> setBootstrap(Session& session, std::string_view tenantName, bool on, std::string_view secret,
                          std::int64_t now) {
    auto tenant = tenantNamed(session, tenantName);
    if (!tenant) return fail(tenant.error());
    if (!on) {
        if (auto off = session.exec("UPDATE tenants SET bootstrap = 0 WHERE id = ?", {tenant->ID}); !off) return off;
        return session.exec("UPDATE enroll_keys SET revoked = 1 WHERE tenant_id = ? AND bootstrap = 1", {tenant->ID});
    }
    if (tenant->Bootstrap) return {};
    auto other = session.one("SELECT name FROM tenants WHERE bootstrap = 1", {});
    if (!other) return fail(other.error());
    if (*other) return refuse(errBadRequest, "tenant " + (*other)->text(0) + " already hands out keys; turn it off first");
    // The id is part of the derived key, so the row is written first with a
    // placeholder that no key can hash to.
    auto row = session.one("INSERT INTO enroll_keys (tenant_id, key_hash, quarantine, bootstrap, created) "
                           "VALUES (?, ?, 1, 1, ?) RETURNING id",
                           {tenant->ID, "placeholder " + std::to_string(now) + " " + tenant->Name, now});
    if (!row) return fail(row.error());
    const auto keyID = (*row)->integer(0);
    if (auto set = session.exec("UPDATE enroll_keys SET key_hash = ? WHERE id = ?",
                                {secretHash(derivedKey(secret, keyID)), keyID});
        !set) {
        return set;
    }
    return session.exec("UPDATE tenants SET bootstrap = 1 WHERE id = ?", {tenant->ID});
}

Result<std::string> bootstrapKey(Session& session, std::string_view secret) {
    auto row = session.one("SELECT k.id FROM enroll_keys k JOIN tenants t ON t.id = k.tenant_id "
                           "WHERE t.bootstrap = 1 AND k.bootstrap = 1 AND k.revoked = 0 ORDER BY k.id DESC LIMIT 1",
                           {});
    if (!row) return fail(row.error());
    if (!*row) {
        return refuse(errForbidden, "השרת אינו מחלק מפתחות רישום. הזינו בהגדרות את מפתח הרישום שקיבלתם מהתמיכה.");
    }
    return derivedKey(secret, (*row)->integer(0));
}

Result<void> checkKeyForm(std::string_view key) {
    const auto clean = trimSpace(key);
    if (clean.empty()) return refuse(errForbidden, "לא הוזן מפתח רישום. הזינו בהגדרות את המפתח שקיבלתם מהתמיכה.");
    if (!isEnrollKeyForm(clean)) return refuse(errForbidden, unknownKey());
    return {};
}

Result<KeyUse> useKey(Session& session, std::string_view key, std::string_view address, std::int64_t now) {
    if (auto formed = checkKeyForm(key); !formed) return fail(formed.error());
    const auto clean = trimSpace(key);
    auto row = session.one("SELECT id, tenant_id, quarantine, revoked, expires, max_uses, uses FROM enroll_keys "
                           "WHERE key_hash = ?",
                           {secretHash(clean)});
    if (!row) return fail(row.error());
    if (!*row) return refuse(errForbidden, unknownKey());
    const Row& k = **row;
    if (k.integer(3) != 0) return refuse(errForbidden, "מפתח הרישום בוטל." + std::string(askForANewKey));
    if (!k.isNull(4) && k.integer(4) <= now) return refuse(errForbidden, "תוקף מפתח הרישום פג." + std::string(askForANewKey));
    if (!k.isNull(5) && k.integer(6) >= k.integer(5)) {
        return refuse(errForbidden, "מפתח הרישום כבר שימש את מספר המחשבים המרבי." + std::string(askForANewKey));
    }
    if (auto counted = session.exec("UPDATE enroll_keys SET uses = uses + 1, last_used = ?, last_address = ? WHERE id = ?",
                                    {now, std::string(address), k.integer(0)});
        !counted) {
        return fail(counted.error());
    }
    return KeyUse{k.integer(0), k.integer(1), k.integer(2) != 0};
}

} // namespace velkor::server
