#include "setup/trailer.h"

#include <cstdint>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"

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

Overlay readOverlayFrom(std::string_view path) {
    auto file = platform::ReadOnlyFile::open(path);
    if (!file) return failed(file.error().text());
    const auto size = file->size();
    if (!size || *size < trailerFooterSize) return failed("no overlay");
    auto footer = file->readAt(*size - trailerFooterSize, trailerFooterSize);
    if (!footer) return failed(footer.error().text());
    if (footer->substr(4) != trailerMagic) return failed("no overlay");
    const std::uint64_t n = readLittleEndian32(*footer);
    if (n == 0 || n > trailerMaxBody || n > *size - trailerFooterSize) return failed("bad overlay");
    auto body = file->readAt(*size - trailerFooterSize - n, n);
    if (!body) return failed(body.error().text());

    Overlay overlay;
    if (auto decoded = json::unmarshal(*body, overlay); !decoded) overlay.Error = decoded.error().text();
    overlay.ServerURL = normalizeServerURL(overlay.ServerURL);
    return overlay;
}

Overlay readOverlay() {
    auto self = platform::executablePath();
    if (!self) return failed(self.error().text());
    return readOverlayFrom(*self);
}

Result<std::string> encodeTrailer(std::string_view serverURL, std::string_view enrollKey) {
    Overlay settings{.ServerURL = std::string(serverURL), .EnrollKey = std::string(enrollKey)};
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

Result<void> appendTrailer(std::string_view path, std::string_view serverURL, std::string_view enrollKey) {
    auto trailer = encodeTrailer(serverURL, enrollKey);
    if (!trailer) return fail(trailer.error());
    auto content = platform::readFile(path);
    if (!content) return fail(content.error());
    if (endsWithTrailer(*content)) return fail(std::string(path) + " already carries a configuration trailer");
    return platform::writeFileReplacing(path, *content + *trailer);
}

} // namespace velkor
