#pragma once
// A release signature as it travels: a FILE.sig holds one line, the base64
// (standard alphabet, padded) of the 64 raw bytes r then s, and a newline; the
// jobs answer's update carries the same line without the newline.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor {

inline constexpr std::size_t releaseSignatureSize = 64;

// The content of a FILE.sig for the raw signature.
[[nodiscard]] std::string releaseSignatureFile(std::string_view raw);

// The 64 raw bytes of a signature line, given with its one newline (a FILE.sig)
// or without it (the jobs answer). Anything else fails: other lengths, other
// alphabets, more lines, spaces.
[[nodiscard]] Result<std::string> parseReleaseSignature(std::string_view text);

} // namespace velkor
