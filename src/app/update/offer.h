#pragma once
// What an update offer from the server must be before anything is fetched: the
// server is not trusted to widen what the PC will run, so every member is held to
// its form and bounds here.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "wire/protocol.h"

namespace velkor {

// The largest agent executable the PC downloads.
inline constexpr std::int64_t maxAgentFileSize = 64 << 20;

// Succeeds when offer's version is a dotted version higher than running's, its
// size lies in 1..maxAgentFileSize, its digest is 64 lower-case hexadecimal
// digits, its signature is a signature line (wire/release_signature_text.h) and
// its URL is a path on the server: "/" then at most 1000 printable ASCII
// characters, without "//" at its start, "\", ".." segments or spaces. The error
// names the member that failed.
[[nodiscard]] Result<void> checkOffer(const AgentUpdate& offer, std::string_view running);

} // namespace velkor
