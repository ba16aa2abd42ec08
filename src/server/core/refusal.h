#pragma once
// Refusals: a request turned down for a reason its sender can act on, with a text
// for the user. Anything else that fails is the server's own fault.

#include <string>

#include "base/error.h"

namespace velkor::server {

// Compared by identity, also when wrapped (Error::is).
inline const Error errBadRequest{"bad request"};   // 400
inline const Error errForbidden{"forbidden"};      // 403
inline const Error errNotFound{"not found"};       // 404
inline const Error errUnauthorized{"unauthorized"}; // 401: a missing, wrong or revoked machine token only
inline const Error errTooMany{"too many requests"}; // 429: try again later

// A refusal of that kind whose text is what the sender is shown.
[[nodiscard]] inline std::unexpected<Error> refuse(const Error& kind, std::string text) {
    return std::unexpected<Error>(Error(std::move(text), kind));
}

} // namespace velkor::server
