#include "setup/trailer.h"

#include <algorithm>
#include <cstdint>

#include "platform/env.h"
#include "platform/fs.h"

namespace velkor {
namespace {

Overlay failed(std::string why) { return Overlay{.Error = std::move(why)}; }

} // namespace

// Only the file's end is read: the setup reads its own executable, which carries
// the whole application.
Overlay readOverlayFrom(std::string_view path) {
    auto file = platform::ReadOnlyFile::open(path);
    if (!file) return failed(file.error().text());
    const auto size = file->size();
    if (!size || *size < trailerFooterSize) return failed("no overlay");
    const auto tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(*size, trailerMaxSize));
    auto tail = file->readAt(*size - tailSize, tailSize);
    if (!tail) return failed(tail.error().text());
    return decodeTrailer(*tail);
}

Overlay readOverlay() {
    auto self = platform::executablePath();
    if (!self) return failed(self.error().text());
    return readOverlayFrom(*self);
}

Result<void> appendTrailer(std::string_view path, std::string_view serverURL, std::string_view enrollKey,
                           const SignerList& allowedSigners) {
    auto trailer = encodeTrailer(serverURL, enrollKey, allowedSigners);
    if (!trailer) return fail(trailer.error());
    auto content = platform::readFile(path);
    if (!content) return fail(content.error());
    if (endsWithTrailer(*content)) return fail(std::string(path) + " already carries a configuration trailer");
    return platform::writeFileReplacing(path, *content + *trailer);
}

} // namespace velkor
