#pragma once
// The panel's sign-in sessions. The browser holds a random token in a cookie; the
// database keeps only its hash, beside a second random value, the CSRF token, that
// the page reads from the API and sends back in a header with every change (a
// page of another site can make the browser send the cookie, never the header).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/panel/accounts.h"
#include "server/storage/database.h"

namespace velkor::server {

// A session unused this long ends; a working day of pauses fits in it.
inline constexpr std::int64_t sessionIdleLimit = 8 * 3600;
// However busy, a session ends this long after its sign-in: a stolen cookie does
// not stay good for as long as someone keeps it in use.
inline constexpr std::int64_t sessionLifetime = 24 * 3600;

struct PanelSession {
    User Account;
    std::string Csrf;
    std::int64_t CodeAt = 0; // when its user last entered a current code; 0: never
};

struct NewSession {
    std::string Token; // for the cookie; stored only as its hash
    std::string Csrf;
};

// codeAt: when the sign-in's code was entered, 0 for a sign-in without one.
[[nodiscard]] Result<NewSession> startSession(Session& session, const User& user, std::string_view address,
                                              std::int64_t now, std::int64_t codeAt = 0);

// Notes that the session's user has just entered a current code.
[[nodiscard]] Result<void> noteCodeEntered(Session& session, std::string_view token, std::int64_t now);

// The session the cookie's token names, when it is live (within both limits, of
// an account not disabled); nullopt otherwise. Notes
// its use at most every few minutes, so reads stay reads.
[[nodiscard]] Result<std::optional<PanelSession>> liveSession(Database& db, std::string_view token, std::int64_t now);

[[nodiscard]] Result<void> endSession(Session& session, std::string_view token);

} // namespace velkor::server
