#pragma once
// The publishers a PC lets its package installations come from: the setup
// trailer's "allowedSigners" list, kept in config.json and handed to
// install_pkg.ps1. An entry of exactly 40 hexadecimal digits (any case) is a
// signing certificate's SHA-1 thumbprint, compared without regard to case; any
// other entry is a certificate's subject name ("CN=Vendor Ltd, O=Vendor Ltd,
// C=IL"), compared exactly. An empty list allows every validly signed package.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkor {

using SignerList = std::vector<std::string>;

// Whether entry is a thumbprint (40 hexadecimal digits) rather than a subject.
[[nodiscard]] bool isThumbprint(std::string_view entry);

// Refuses an entry that could never be meant: an empty one, one that is not
// UTF-8, one with a control character (no certificate a technician copies from
// shows one), or one over 1,024 bytes.
[[nodiscard]] Result<void> checkAllowedSigner(std::string_view entry);

// checkAllowedSigner for every entry; the error names the first bad one.
[[nodiscard]] Result<void> checkAllowedSigners(const SignerList& list);

} // namespace velkor
