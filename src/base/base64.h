#pragma once
// Base64 (RFC 4648, standard alphabet, padded): text carried where only a few
// characters pass unread, such as a script argument the binder must not take for
// a parameter name.

#include <string>
#include <string_view>

namespace velkor {

// bytes in base64; empty for empty bytes.
[[nodiscard]] std::string base64Encode(std::string_view bytes);

} // namespace velkor
