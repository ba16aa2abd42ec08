#pragma once
// Keeping the support team's accounts: listing them, new passwords, disabling,
// enabling, removing and unlocking an account, and its live sessions. Each
// function works inside the caller's write (or read) transaction, so that the
// change and its audit entry stand or fall together.
//
// There is always an enabled admin to sign in with: disabling or removing the
// last one is refused (errLastAdmin), also when two admins are changed at once
// from two processes. Disabling or removing an account, or giving it a new
// password, ends its sessions in the same transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_options.h"
#include "server/core/refusal.h"
#include "server/panel/accounts.h"
#include "server/storage/database.h"

namespace velkor::server {

// Distinguished refusals, so that the panel can say each one in Hebrew.
inline const Error errNoSuchUser{"there is no such user", errNotFound};
inline const Error errLastAdmin{"the last enabled admin", errForbidden};
inline const Error errShortPassword{"the password is too short", errBadRequest};
inline const Error errLongPassword{"the password is too long", errBadRequest};

// Longer than anyone types, short enough that a form cannot make a hash read megabytes.
inline constexpr std::size_t maxPasswordLength = 1024;

// An account as the listings show it; never its password's hash.
struct UserListing {
    std::string Name;
    std::string Role;
    std::vector<std::string> Tenants; // a technician's, by name; empty for an admin
    bool Disabled = false;
    bool Locked = false;          // by failed sign-ins, until LockedUntil
    std::int64_t LockedUntil = 0; // 0 when not locked
    std::int64_t Created = 0;
    std::int64_t Sessions = 0; // live ones
    std::int64_t LastUsed = 0; // the newest live session's last use; 0: none
};

template <class F>
void fields(F& f, UserListing& u) {
    f("name", u.Name);
    f("role", u.Role);
    f("tenants", u.Tenants, json::emptyAsArray);
    f("disabled", u.Disabled);
    f("locked", u.Locked);
    f("lockedUntil", u.LockedUntil);
    f("created", u.Created);
    f("sessions", u.Sessions);
    f("lastUsed", u.LastUsed);
}

// A live session of an account. ID names it to its owner and to admins without
// being anything that opens it (it is derived from the stored hash, not the token).
struct SessionListing {
    std::string ID;
    std::string Address;
    std::int64_t Start = 0;
    std::int64_t LastUse = 0;
    bool Current = false; // the session the asking request came with
};

template <class F>
void fields(F& f, SessionListing& s) {
    f("id", s.ID);
    f("address", s.Address);
    f("start", s.Start);
    f("lastUse", s.LastUse);
    f("current", s.Current);
}

// Every account, by name.
[[nodiscard]] Result<std::vector<UserListing>> listUsers(Session& session, std::int64_t now);

// The account named name; errNoSuchUser when there is none.
[[nodiscard]] Result<User> userNamed(Session& session, std::string_view name);

// The hash of a new password (hashing takes a tenth of a second: call it outside
// any transaction); errShortPassword under minPasswordLength, errLongPassword
// over maxPasswordLength.
[[nodiscard]] Result<std::string> newPasswordHash(std::string_view password);

// Gives user the password that hash was made from, lifts any lock, and ends the
// sessions of the account but keepTokenHash's (its own, when a user changes their
// password; empty: all).
[[nodiscard]] Result<void> setPasswordHash(Session& session, const User& user, const std::string& hash,
                                           std::string_view keepTokenHash = {});

// Disables (ending its sessions) or enables user; errLastAdmin for the last
// enabled admin.
[[nodiscard]] Result<void> setDisabled(Session& session, const User& user, bool disabled);

// Removes user and its sessions; errLastAdmin for the last enabled admin.
[[nodiscard]] Result<void> removeUser(Session& session, const User& user);

// Lifts the lock that failed sign-ins put on user, and starts their count again.
[[nodiscard]] Result<void> unlockUser(Session& session, const User& user);

// userID's live sessions, newest first; the one whose token has currentTokenHash
// is marked Current.
[[nodiscard]] Result<std::vector<SessionListing>> sessionsOf(Session& session, std::int64_t userID, std::int64_t now,
                                                             std::string_view currentTokenHash = {});

// Ends every session of userID but keepTokenHash's; returns how many ended.
[[nodiscard]] Result<std::int64_t> endSessionsOf(Session& session, std::int64_t userID,
                                                 std::string_view keepTokenHash = {});

// Ends the session of userID that id names; false when userID has none by that
// id (another account's session is not found either).
[[nodiscard]] Result<bool> endSessionWithID(Session& session, std::int64_t userID, std::string_view id);

} // namespace velkor::server
