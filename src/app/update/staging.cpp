#include "app/update/staging.h"

#include <optional>

#include "app/remote/operations.h"
#include "app/update/offer.h"
#include "app/update/refusal.h"
#include "common/datadir.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "wire/release_signature_text.h"

namespace velkor {
namespace {

// Read back in pieces: the digest is of what the disk holds, which is what runs.
constexpr std::size_t readPiece = 1 << 20;

Result<platform::Sha256Digest> digestOf(const std::string& path) {
    auto file = platform::ReadOnlyFile::open(path);
    if (!file) return fail(file.error());
    const auto size = file->size();
    if (!size) return fail("size of " + path + " unknown");
    platform::Sha256 hash;
    std::string piece;
    for (std::uint64_t at = 0; at < *size; at += piece.size()) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(readPiece, *size - at)));
        if (auto read = file->readInto(at, piece); !read) return fail(read.error());
        hash.update(piece);
    }
    return hash.finish();
}

Result<void> download(const Context& ctx, Remote& remote, const AgentUpdate& update, const std::string& path) {
    std::optional<platform::OutputFile> file;
    std::int64_t received = 0;
    auto fetched = fetchAgentFile(ctx, remote, update.Url, [&](std::string_view chunk) -> Result<void> {
        received += static_cast<std::int64_t>(chunk.size());
        if (received > update.Size) return fail("update larger than the offered " + std::to_string(update.Size) + " bytes");
        if (!file) {
            auto created = platform::OutputFile::create(path);
            if (!created) return fail(created.error());
            file = std::move(*created);
        }
        return file->write(chunk);
    });
    if (fetched && file) fetched = file->flushToDisk();
    return fetched;
}

} // namespace

std::string stagingDir() { return platform::joinPath(dataDir(), "update"); }

Result<void> verifyStaged(const std::string& path, const AgentUpdate& update, const platform::ReleaseKey& key) {
    const auto size = platform::fileSize(path);
    if (!size || static_cast<std::int64_t>(*size) != update.Size) {
        return fail(refusedFor(Refusal::size, Error("update size " + (size ? std::to_string(*size) : std::string("unknown")) +
                                                    " instead of " + std::to_string(update.Size))));
    }
    auto digest = digestOf(path);
    if (!digest) return fail(refusedFor(Refusal::digest, digest.error()));
    if (platform::toHex(*digest) != update.Sha256) {
        return fail(refusedFor(Refusal::digest, Error("update sha256 differs from the offered one")));
    }
    auto signature = parseReleaseSignature(update.Signature);
    if (!signature) return fail(refusedFor(Refusal::signature, wrap("update signature", signature.error())));
    if (auto verified = platform::verifyReleaseSignature(key, *digest, *signature); !verified) {
        return fail(refusedFor(Refusal::signature, wrap("update signature", verified.error())));
    }
    // The comparison of the file's Authenticode signer with the running
    // executable's, when that one is signed, belongs here: it needs the platform's
    // signer lookup, which the build's signing work brings.
    return {};
}

Result<std::string> stageUpdate(const Context& ctx, Remote& remote, const AgentUpdate& update,
                                std::string_view runningVersion, const platform::ReleaseKey& key) {
    if (auto offered = checkOffer(update, runningVersion); !offered) return fail(offered.error());
    if (auto made = platform::createPrivateDirectories(stagingDir()); !made) {
        return fail(refusedFor(Refusal::download, made.error()));
    }
    const auto path = platform::joinPath(stagingDir(), "VelkorDrivers-" + update.Sha256 + ".exe");
    auto checked = download(ctx, remote, update, path);
    if (!checked) checked = std::unexpected(refusedFor(Refusal::download, checked.error()));
    if (checked) checked = verifyStaged(path, update, key);
    if (!checked) {
        (void)platform::removeFile(path);
        return fail(checked.error());
    }
    return path;
}

} // namespace velkor
