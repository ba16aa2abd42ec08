#pragma once
// The support team's accounts. An admin sees every tenant; a technician only the
// tenants named for them. Five failed sign-ins in a row lock an account for a
// quarter of an hour, whoever tries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/storage/database.h"

namespace velkor::server {

inline constexpr std::int64_t maxFailedSignIns = 5;
inline constexpr std::int64_t lockedFor = 15 * 60;
inline constexpr std::size_t minPasswordLength = 10;

struct User {
    std::int64_t ID = 0;
    std::string Name;
    std::string Role; // "admin" or "technician"
    std::vector<std::int64_t> TenantIDs; // a technician's; empty for an admin
    bool Disabled = false;               // an admin turned it off: no sign-in, no session

    [[nodiscard]] bool admin() const { return Role == "admin"; }
    // Whether the user may see and change the tenant's machines and keys.
    [[nodiscard]] bool mayManage(std::int64_t tenantID) const;
};

// Whether name can be an account's: 1 to 64 bytes, no spaces or control characters.
[[nodiscard]] bool wellFormedUserName(std::string_view name);

// Adds an account with a password already hashed (passwords.h). Refuses
// (errBadRequest) a name in use or malformed, a role other than admin and
// technician, a technician without tenants and unknown tenants.
[[nodiscard]] Result<User> addUser(Session& session, std::string_view name, std::string_view role,
                                   const std::vector<std::string>& tenants, const std::string& passwordHash,
                                   std::int64_t now);

// The account with that ID, nullopt when there is none.
[[nodiscard]] Result<std::optional<User>> userWithID(Session& session, std::int64_t id);

// The account, when password is its own and it is neither locked nor disabled.
// One refusal (errForbidden) for an unknown name, a wrong password, a locked and
// a disabled account, so
// that none of them tells a guesser which names exist. The password is checked
// outside any transaction: a hash takes a tenth of a second.
[[nodiscard]] Result<User> signIn(Database& db, std::string_view name, std::string_view password, std::int64_t now);

} // namespace velkor::server
