#pragma once
// Tenants (the IT company's customers) and their enrolment keys.
//
// A key is random (160 bits), shown once and stored as its hash, with an optional
// expiry, an optional limit of uses, a revoked flag and the time and address of
// its last use. A quarantine key enrols machines that see no jobs and an empty
// catalogue until they are approved. At most one tenant hands out a quarantine key
// to any machine that asks (bootstrap); its key's clear text is derived from the
// server's secret, so it too is stored only as a hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/storage/database.h"
#include "wire/allowed_signers.h"

namespace velkor::server {

struct Tenant {
    std::int64_t ID = 0;
    std::string Name;
    bool Bootstrap = false;
    SignerList AllowedSigners; // what its personalised setups let PCs install from; empty: any
};

// name without its surrounding spaces, when it may name a new tenant: errBadRequest
// for one of no or more than 100 characters, with control characters, or taken.
[[nodiscard]] Result<std::string> freeTenantName(Session& session, std::string_view name);
[[nodiscard]] Result<Tenant> addTenant(Session& session, std::string_view name, std::int64_t now);
// errNotFound when there is none of that name.
[[nodiscard]] Result<Tenant> tenantNamed(Session& session, std::string_view name);
[[nodiscard]] Result<std::vector<Tenant>> listTenants(Session& session);

// The rule of a tenant's allowed publishers, for every way they are set or used:
// errBadRequest, naming the entry, when checkAllowedSigners refuses one, when
// there are more than maxAllowedSigners, or when their JSON exceeds
// maxAllowedSignersText bytes.
inline constexpr std::size_t maxAllowedSigners = 50;
inline constexpr std::size_t maxAllowedSignersText = 16384;
[[nodiscard]] Result<void> checkTenantSigners(const SignerList& signers);

// Replaces the tenant's allowed publishers once checkTenantSigners takes them.
[[nodiscard]] Result<void> setAllowedSigners(Session& session, std::int64_t tenantID, const SignerList& signers);

struct KeyOptions {
    std::optional<std::int64_t> ExpiresDays;
    std::optional<std::int64_t> MaxUses;
    bool Quarantine = false;
};

// A new key of the tenant; returns its clear text, which is not kept.
[[nodiscard]] Result<std::string> createKey(Session& session, std::string_view tenant, const KeyOptions& options,
                                            std::int64_t now);

struct RevokedKey {
    std::int64_t KeyID = 0;
    std::string Tenant;
};

// Stops new enrolments with the key; machines enrolled with it keep their tokens.
// Returns what may be told of the key without the key itself.
[[nodiscard]] Result<RevokedKey> revokeKey(Session& session, std::string_view key);

// What the panel shows of a key: never the key itself, which is not kept.
struct KeyListing {
    std::int64_t ID = 0;
    std::int64_t TenantID = 0;
    std::string Tenant;
    bool Quarantine = false;
    bool Bootstrap = false;
    bool Revoked = false;
    std::int64_t Expires = 0; // 0: never
    std::int64_t MaxUses = 0; // 0: no limit
    std::int64_t Uses = 0;
    std::int64_t LastUsed = 0; // 0: never
    std::string LastAddress;
    std::int64_t Created = 0;
};

// Every key, newest first.
[[nodiscard]] Result<std::vector<KeyListing>> listKeys(Session& session);
[[nodiscard]] Result<KeyListing> keyWithID(Session& session, std::int64_t id);
[[nodiscard]] Result<void> revokeKeyWithID(Session& session, std::int64_t id);

// Turns the tenant's bootstrap on (a new quarantine key, refused while another
// tenant has it on) or off (its bootstrap keys revoked).
[[nodiscard]] Result<void> setBootstrap(Session& session, std::string_view tenant, bool on, std::string_view secret,
                                        std::int64_t now);

// The key the bootstrap request hands out; errForbidden when no tenant hands one out.
[[nodiscard]] Result<std::string> bootstrapKey(Session& session, std::string_view secret);

struct KeyUse {
    std::int64_t KeyID = 0;
    std::int64_t TenantID = 0;
    bool Quarantine = false;
};

// Refuses (errForbidden, as useKey) what cannot be a key at all, without asking
// the database: anything but the 40 hex digits every key has.
[[nodiscard]] Result<void> checkKeyForm(std::string_view key);

// Checks a key presented for enrolment and counts its use: errForbidden, with a
// text that tells the user what to do, when it is unknown, revoked, expired or
// used up.
[[nodiscard]] Result<KeyUse> useKey(Session& session, std::string_view key, std::string_view address, std::int64_t now);

} // namespace velkor::server
