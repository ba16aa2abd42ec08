#include "wire/trailer_format.h"

#include <cstdint>

#include "base/json.h"
#include "base/text.h"

namespace velkor {
namespace {

Overlay failed(std::string why) { return Overlay{.Error = std::move(why)}; }

std::uint32_t readLittleEndian32(std::string_view b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

} // namespace

// A tail cut at trailerMaxSize bytes judges "n beyond the file" as the whole file
// would: any n the tail cannot hold is over trailerMaxBody anyway.
Overlay decodeTrailer(std::string_view fileTail) {
    if (fileTail.size() < trailerFooterSize) return failed("no overlay");
    const std::string_view footer = fileTail.substr(fileTail.size() - trailerFooterSize);
    if (footer.substr(4) != trailerMagic) return failed("no overlay");
    const std::uint64_t n = readLittleEndian32(footer);
    if (n == 0 || n > trailerMaxBody || n > fileTail.size() - trailerFooterSize) return failed("bad overlay");
    const std::string_view body = fileTail.substr(fileTail.size() - trailerFooterSize - n, n);

    Overlay overlay;
    if (auto decoded = json::unmarshal(body, overlay); !decoded) overlay.Error = decoded.error().text();
    overlay.ServerURL = normalizeServerURL(overlay.ServerURL);
    return overlay;
}

Result<std::string> encodeTrailer(std::string_view serverURL, std::string_view enrollKey, const SignerList& allowedSigners) {
    if (auto checked = checkAllowedSigners(allowedSigners); !checked) return fail(checked.error());
    Overlay settings{.ServerURL = std::string(serverURL), .EnrollKey = std::string(enrollKey), .AllowedSigners = allowedSigners};
    std::string body = json::marshal(settings);
    if (body.size() > trailerMaxBody) {
        return fail("trailer body of " + std::to_string(body.size()) + " bytes exceeds " + std::to_string(trailerMaxBody));
    }
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((n >> shift) & 0xFF);
    body += trailerMagic;
    return body;
}

bool endsWithTrailer(std::string_view bytes) { return bytes.ends_with(trailerMagic); }

} // namespace velkor
