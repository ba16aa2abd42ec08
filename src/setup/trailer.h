#pragma once
// The configuration trailer: customer settings appended to a built setup program.
//
// Layout of the file's last n + 12 bytes:
//   body   n bytes   a JSON object, UTF-8: {"serverUrl": ..., "enrollKey": ...}
//   n      4 bytes   unsigned, little-endian; 1 <= n <= 65536
//   magic  8 bytes   "VKCFG1" followed by two zero bytes
// Appending after the last section leaves the executable valid, so one build is
// personalised per customer without rebuilding.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor {

inline constexpr std::string_view trailerMagic{"VKCFG1\0\0", 8};
inline constexpr std::size_t trailerFooterSize = 12;
inline constexpr std::size_t trailerMaxBody = 65536;

struct Overlay {
    std::string ServerURL; // trimmed, without trailing "/"
    std::string EnrollKey; // used as is
    std::string Error;     // why nothing (or not everything) was read; empty on success
};

template <class F>
void fields(F& f, Overlay& o) {
    f("serverUrl", o.ServerURL);
    f("enrollKey", o.EnrollKey);
}

// Reads the trailer of the file at path. Errors: "no overlay" (too small, or no
// magic), "bad overlay" (length out of range), a read error, or the body's JSON
// error, in which case the fields that did decode are still returned.
[[nodiscard]] Overlay readOverlayFrom(std::string_view path);

// The trailer of the running executable.
[[nodiscard]] Overlay readOverlay();

// The trailer for these settings, ready to append; an error when the body would
// exceed 65,536 bytes.
[[nodiscard]] Result<std::string> encodeTrailer(std::string_view serverURL, std::string_view enrollKey);

// Whether bytes end in a trailer's magic.
[[nodiscard]] bool endsWithTrailer(std::string_view bytes);

// Appends the trailer for these settings to the setup program at path; refuses a
// file that already ends in one (only the last would be read) and a body over
// 65,536 bytes.
[[nodiscard]] Result<void> appendTrailer(std::string_view path, std::string_view serverURL, std::string_view enrollKey);

} // namespace velkor
