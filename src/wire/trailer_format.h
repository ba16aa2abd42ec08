#pragma once
// The configuration trailer: customer settings appended to a built setup program,
// shared by the setup, the packaging tool and the support server that makes
// personalised setups.
//
// Layout of the file's last n + 12 bytes:
//   body   n bytes   a JSON object, UTF-8: {"serverUrl": ..., "enrollKey": ...,
//                    "allowedSigners": [...]}, the last only when the list is set
//                    (readers ignore keys they do not know, so older setups still
//                    read the first two)
//   n      4 bytes   unsigned, little-endian; 1 <= n <= 65536
//   magic  8 bytes   "VKCFG1" followed by two zero bytes
// Appending after the last section leaves the executable valid, so one build is
// personalised per customer without rebuilding.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_options.h"
#include "wire/allowed_signers.h"

namespace velkor {

inline constexpr std::string_view trailerMagic{"VKCFG1\0\0", 8};
inline constexpr std::size_t trailerFooterSize = 12;
inline constexpr std::size_t trailerMaxBody = 65536;
// The most of a file's end a trailer can take.
inline constexpr std::size_t trailerMaxSize = trailerMaxBody + trailerFooterSize;

struct Overlay {
    std::string ServerURL; // trimmed, without trailing "/"
    std::string EnrollKey; // used as is
    SignerList AllowedSigners; // the PC's allowed publishers (wire/allowed_signers.h); empty: any
    std::string Error;     // why nothing (or not everything) was read; empty on success
};

template <class F>
void fields(F& f, Overlay& o) {
    f("serverUrl", o.ServerURL);
    f("enrollKey", o.EnrollKey);
    f("allowedSigners", o.AllowedSigners, json::omitEmpty);
}

// The trailer at the end of fileTail, which holds at least the file's last
// trailerMaxSize bytes, or the whole file when it is smaller. Errors: "no overlay"
// (too small, or no magic), "bad overlay" (length out of range), or the body's
// JSON error, in which case the fields that did decode are still returned.
[[nodiscard]] Overlay decodeTrailer(std::string_view fileTail);

// The trailer for these settings, ready to append; an error when the body would
// exceed 65,536 bytes or an allowed signer is refused by checkAllowedSigner.
[[nodiscard]] Result<std::string> encodeTrailer(std::string_view serverURL, std::string_view enrollKey,
                                                const SignerList& allowedSigners = {});

// Whether bytes end in a trailer's magic.
[[nodiscard]] bool endsWithTrailer(std::string_view bytes);

} // namespace velkor
