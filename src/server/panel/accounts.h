#pragma once
// The support team's accounts. An admin sees every tenant; a technician only the
// tenants named for them. Five failed sign-ins in a row from one address lock
// the account for that address for a quarter of an hour, each next lock in a
// row twice as long (up to a day); other addresses still sign in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/core/refusal.h"
#include "server/panel/sign_in_limits.h"
#include "server/storage/database.h"

namespace velkor::server {

inline constexpr std::int64_t maxFailedSignIns = 5;
inline constexpr std::int64_t lockedFor = 15 * 60;    // the first lock; each next one doubles
inline constexpr std::int64_t maxLockedFor = 24 * 3600;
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

// A sign-in refused because the account is locked for the attempt's address:
// answered as any wrong password (errForbidden), told apart for the log.
inline const Error errAccountLocked{"account locked", errForbidden};

struct SignInAttempt {
    std::string_view Name;
    std::string_view Password;
    std::string_view Address; // counted under addressKey (sign_in_limits.h)
};

// The account, when the password is its own and the account is neither disabled
// nor locked for the attempt's address. One refusal (errForbidden) for an unknown
// name, a wrong password, a disabled and a locked account, so that none of them tells a guesser which
// names exist; errTooMany when no turn to hash came in time (gate). Each attempt
// is counted as a failure before its password is hashed, and a right one clears
// the count only if no other attempts locked the account meanwhile, so guesses
// sent at once are counted as strictly as guesses sent one by one. The password
// is checked outside any transaction: a hash takes a tenth of a second. After a
// right password, secondFactor decides in the transaction that clears the count:
// false is refused as a wrong password is, and the attempt stays counted.
using SecondFactor = std::function<Result<bool>(Session&, const User&)>;
[[nodiscard]] Result<User> signIn(Database& db, HashGate& gate, const SignInAttempt& attempt, std::int64_t now,
                                  const SecondFactor& secondFactor);

// Whether an account has that name (for the audit log, which records a failed
// sign-in's name only then).
[[nodiscard]] Result<bool> userNamed(Database& db, std::string_view name);

// Forgets the failed sign-ins and locks of an account, from every address.
[[nodiscard]] Result<void> clearSignInFailures(Session& session, std::int64_t userID);

} // namespace velkor::server
