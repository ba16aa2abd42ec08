#pragma once
// Each panel account's second factor: a TOTP authenticator (RFC 6238: 30-second
// steps, 6 digits, a step either side of the server's clock accepted, each step
// accepted once per account) and ten one-time recovery codes. The TOTP secret
// must be read back to check a code, so it is kept encrypted (libsodium's
// secretbox) with a key derived from the server's secret; recovery codes are kept
// only as hashes. An authenticator is pending from its enrolment until a first
// code confirms it, and only a confirmed one signs in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/panel/accounts.h"
#include "server/storage/database.h"

namespace velkor::server {

inline constexpr int recoveryCodeCount = 10;

// The key that encrypts the secrets at rest: 32 bytes, from the server's secret
// and a purpose of its own, so that it is no other key of the server.
[[nodiscard]] std::string authenticatorKey(std::string_view serverSecret);

struct Enrolment {
    std::string Secret; // base32, as typed into an authenticator app
    std::string Uri;    // otpauth://totp/..., as its QR code carries it
};

enum class AuthenticatorState { none, pending, confirmed };

[[nodiscard]] Result<AuthenticatorState> authenticatorState(Session& session, std::int64_t userID);

// A new pending authenticator for user, in place of any it had (its recovery
// codes go too).
[[nodiscard]] Result<Enrolment> enrolAuthenticator(Session& session, const User& user, std::string_view key,
                                                   std::int64_t now);

// The pending enrolment, nullopt when there is none (or it is confirmed).
[[nodiscard]] Result<std::optional<Enrolment>> pendingEnrolment(Session& session, const User& user,
                                                                std::string_view key);

// Confirms a pending authenticator with a current code: its ten recovery codes,
// shown this once; nullopt when the code is not a current one.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> confirmAuthenticator(Session& session,
                                                                                   std::int64_t userID,
                                                                                   std::string_view key,
                                                                                   std::string_view code,
                                                                                   std::int64_t now);

// Whether code has the form of a TOTP code (six digits) rather than of a
// recovery code: only a TOTP code is a current code, which mass actions ask for.
[[nodiscard]] bool looksLikeTotpCode(std::string_view code);

// Whether code signs the account in: a current TOTP code of its confirmed
// authenticator, of a later step than any accepted before (noted), or one of its
// recovery codes not used yet (used up).
[[nodiscard]] Result<bool> acceptCode(Session& session, std::int64_t userID, std::string_view key,
                                      std::string_view code, std::int64_t now);

} // namespace velkor::server
