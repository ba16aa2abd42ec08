#pragma once
// Base64 (RFC 4648, standard alphabet, padded): text carried where only a few
// characters pass unread, such as a script argument the binder must not take for
// a parameter name.

#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// bytes in base64; empty for empty bytes.
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// The bytes of text in the form base64Encode writes, and only that form: padded to
// a multiple of four, no line breaks or spaces, no bits set beyond the last byte.
// Anything else is nullopt, so that one value has exactly one text.
[[nodiscard]] std::optional<std::string> base64Decode(std::string_view text);

} // namespace velkor
