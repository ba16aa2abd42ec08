#include "app/update/staging.h"

#include <optional>

#include "app/remote/operations.h"
#include "app/update/offer.h"
#include "app/update/refusal.h"
#include "common/datadir.h"
#include "platform/authenticode.h"
#include "platform/crypto.h"
#include "platform/env.h"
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

// An update must come from the maker of the program it replaces. A build made
// without a code-signing certificate is not signed, and its updates are held to
// the release signature alone: there is no signer to keep.
[[nodiscard]] Result<void> checkSigner(const std::string& path, const std::string& runningExecutable) {
    auto running = platform::authenticodeSigner(runningExecutable);
    if (!running) return fail(wrap("running executable's signer", running.error()));
    if (!*running) return {};
    auto staged = platform::authenticodeSigner(path);
    if (!staged) return fail(wrap("update signer", staged.error()));
    if (!*staged) return fail("update signer: not signed, unlike the running executable");
    // The key, not the certificate: a maker renews its certificate every year or
    // three, often with the same key, and a fleet held to the old certificate
    // would refuse every update signed after that. Only the maker holds the key.
    if ((*staged)->KeyDigest != (*running)->KeyDigest) {
        return fail("update signer: " + (*staged)->Subject + " (" + (*staged)->Thumbprint + "), not the running executable's " +
                    (*running)->Subject + " (" + (*running)->Thumbprint + ")");
    }
    return {};
}

} // namespace

std::string stagingDir() { return platform::joinPath(dataDir(), "update"); }

Result<void> verifyStaged(const std::string& path, const AgentUpdate& update, const platform::ReleaseKey& key,
                          const std::string& runningExecutable) {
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
    if (auto signer = checkSigner(path, runningExecutable); !signer) return fail(refusedFor(Refusal::signer, signer.error()));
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
    if (checked) {
        auto running = platform::executablePath();
        checked = running ? verifyStaged(path, update, key, *running)
                          : std::unexpected(refusedFor(Refusal::signer, wrap("running executable", running.error())));
    }
    if (!checked) {
        (void)platform::removeFile(path);
        return fail(checked.error());
    }
    return path;
}

} // namespace velkor
