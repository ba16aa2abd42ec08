#pragma once
// Secrets (enrolment keys, machine tokens) are handed out once and kept only as
// their SHA-256: a copy of the database lets nobody enrol or pose as a machine.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::server {

// bytes from the system's secure random source, as lower-case hex.
[[nodiscard]] Result<std::string> newSecret(std::size_t bytes);

// What is stored of a secret: its SHA-256 as 64 lower-case hex digits.
[[nodiscard]] std::string secretHash(std::string_view secret);

} // namespace velkor::server
