#pragma once
// A QR code as the panel's page shows it: an SVG image in a data: URL, which the
// page's content security policy allows (img-src 'self' data:) where no script
// or style from elsewhere is.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::server {

// The QR code of text (error correction M, with the standard four-module quiet
// zone), as "data:image/svg+xml;base64,...".
[[nodiscard]] Result<std::string> qrCodeImage(std::string_view text);

} // namespace velkor::server
