#pragma once
// The configuration trailer in files: read from the end of a setup program, and
// appended to one. Its format is in wire/trailer_format.h.

#include <string_view>

#include "base/error.h"
#include "wire/trailer_format.h"

namespace velkor {

// Reads the trailer of the file at path. Errors: those of decodeTrailer, or a
// read error.
[[nodiscard]] Overlay readOverlayFrom(std::string_view path);

// The trailer of the running executable.
[[nodiscard]] Overlay readOverlay();

// Appends the trailer for these settings to the setup program at path; refuses a
// file that already ends in one (only the last would be read), a body over
// 65,536 bytes and a refused allowed signer (encodeTrailer).
[[nodiscard]] Result<void> appendTrailer(std::string_view path, std::string_view serverURL, std::string_view enrollKey,
                                         const SignerList& allowedSigners = {});

} // namespace velkor
