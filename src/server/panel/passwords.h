#pragma once
// Passwords of the support team, kept only as Argon2id hashes (libsodium's
// encoded form, which carries its own salt and costs).

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::server {

// The hash to store; errors: the library cannot start, or the system is out of
// memory for the hash's cost.
[[nodiscard]] Result<std::string> hashPassword(std::string_view password);

// Whether password is the one hash was made from. Takes as long for a wrong
// password as for a right one.
[[nodiscard]] bool passwordMatches(std::string_view hash, std::string_view password);

// A hash of no one's password, checked when a name is unknown so that a sign-in
// takes as long whether or not the name exists.
[[nodiscard]] const std::string& decoyPasswordHash();

} // namespace velkor::server
