#pragma once
// The server's address as customers' PCs reach it (--public-url): what personalised
// setups carry and the panel shows. What the browser sees cannot stand in for it:
// through an SSH tunnel or the loopback it is an address of the operator's own.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::server {

// url as the agents will be given it, without a trailing "/": "https://" and a host,
// or "http://" to this machine only (the agents' own rule, wire/server_url.h), an
// optional port and path, and nothing else: no user name or password, no query, no
// fragment, no spaces or controls, at most 1,000 characters. Errors say what is
// wrong, in English (the command line's and the log's language).
[[nodiscard]] Result<std::string> parsePublicURL(std::string_view url);

} // namespace velkor::server
