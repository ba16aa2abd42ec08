#include "server/agents/release_check.h"

#include <algorithm>
#include <array>

#include "platform/fs.h"
#include "server/core/refusal.h"
#include "platform/posix/release_key_pem.h"
#include "platform/release_signature.h"
#include "wire/release_signature_text.h"

namespace velkor::server {
namespace {

// The base64 of 64 bytes, and room for a CR the file's editor may have added.
constexpr std::size_t maxSigFile = 90;
constexpr std::size_t pieceSize = 1 << 20;

} // namespace

Result<std::string> releaseSignatureLine(std::string_view sigFile) {
    const std::string_view refusal = "קובץ החתימה אינו שורה אחת של חתימת שחרור (base64 של 64 בתים).";
    if (sigFile.size() > maxSigFile) return refuse(errBadRequest, std::string(refusal));
    if (sigFile.ends_with("\n")) sigFile.remove_suffix(1);
    if (sigFile.ends_with("\r")) sigFile.remove_suffix(1); // saved by an editor with CRLF
    if (!parseReleaseSignature(sigFile)) return refuse(errBadRequest, std::string(refusal));
    return std::string(sigFile);
}

Result<void> checkReleaseSignature(std::string_view pem, const platform::Sha256Digest& digest, std::string_view line) {
    const auto raw = parseReleaseSignature(line);
    if (!raw) return refuse(errBadRequest, "החתימה אינה חתימת שחרור.");
    auto key = platform::releaseKeyFromPem(pem);
    if (!key) return refuse(errBadRequest, "מפתח השחרור אינו מפתח ציבורי P-256 בפורמט PEM: " + key.error().text());
    if (auto good = platform::verifyReleaseSignature(*key, digest, *raw); !good) {
        return refuse(errBadRequest, "החתימה אינה חתימה של מפתח השחרור על הקובץ הזה.");
    }
    return {};
}

Result<FileDigest> digestOfFile(std::string_view path) {
    auto file = platform::ReadOnlyFile::open(path);
    if (!file) return fail(file.error());
    const auto size = file->size();
    if (!size) return fail("cannot tell the size of " + std::string(path));
    platform::Sha256 hash;
    for (std::uint64_t offset = 0; offset < *size; offset += pieceSize) {
        auto piece = file->readAt(offset, static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, *size - offset)));
        if (!piece) return fail(piece.error());
        hash.update(*piece);
    }
    return FileDigest{.Digest = hash.finish(), .Size = static_cast<std::int64_t>(*size)};
}

} // namespace velkor::server
