/*
 * Keeps package files in a folder under the SHA-256 of their content. A Writer takes the bytes
 * into a temporary file, hashing and counting as they pass, and commit flushes it and renames it
 * to the name the digest gives. addFile and check both go through writer(), but check reads its
 * probe back and never commits.
 */
#include "server/catalogue/package_store.h"

#include <atomic>

#include "platform/env.h"

namespace velkor::server {
namespace {

constexpr std::size_t pieceSize = 1024 * 1024;

// The temporaries' name before ".tmpPID-N": the host keeps another machine's
// writers, whose process ids mean nothing here, out of this one's cleaning.
std::string incomingName(std::string_view folder) {
    return platform::joinPath(folder, "incoming-" + platform::hostName());
}

} // namespace

// temp_ copies the path before tempPath_ takes it by move. Members are initialised in the order
// they are declared, so temp_ has to be declared ahead of tempPath_.
PackageStore::Writer::Writer(const PackageStore& store, platform::OutputFile file, std::string tempPath)
    : store_(&store), file_(std::move(file)), temp_(tempPath), tempPath_(std::move(tempPath)),
      hash_(std::make_unique<platform::Sha256>()) {}

// Hash and size advance before the file is written, so after a failed write they may count bytes
// the file lacks; such a writer must be dropped, not committed.
Result<void> PackageStore::Writer::write(std::string_view piece) {
    hash_->update(piece);
    size_ += static_cast<std::int64_t>(piece.size());
    return file_.write(piece);
}

Result<StoredFile> PackageStore::Writer::commit() {
    // Flushed before the rename, so that the final name is not given to content still on its way
    // to the disk.
    if (auto flushed = file_.flushToDisk(); !flushed) return fail(flushed.error());
    StoredFile stored{.SHA256 = platform::toHex(hash_->finish()), .Size = size_};
    const auto target = store_->pathOf(stored.SHA256);
    if (auto made = platform::createDirectories(platform::parentDir(target)); !made) return fail(made.error());
    // The same content stored twice is one file: the rename replaces equal bytes.
    if (auto moved = platform::renameReplacing(tempPath_, target); !moved) return fail(moved.error());
    // Reached once the rename has succeeded. The failures above return with temp_ still holding
    // the temporary's path, so dropping the writer removes the file.
    temp_ = platform::detail::RemovedFile("");
    return stored;
}

Result<PackageStore::Writer> PackageStore::writer() const {
    // Shared by the whole process and atomic, so writers opened at the same time draw different
    // numbers for their names.
    static std::atomic<unsigned> serial = 0;
    const auto temp = platform::detail::replacingTempName(incomingName(folder_), serial++);
    auto file = platform::OutputFile::create(temp);
    if (!file) return fail(file.error());
    return Writer(*this, std::move(*file), temp);
}

Result<void> PackageStore::check() const {
    constexpr std::string_view probe = "velkor-server store check\n";
    auto out = writer();
    if (!out) return fail(out.error());
    if (auto written = out->write(probe); !written) return fail(written.error());
    if (auto flushed = out->file_.flushToDisk(); !flushed) return fail(flushed.error());
    auto back = platform::ReadOnlyFile::open(out->tempPath_);
    if (!back) return fail(back.error());
    auto read = back->readAt(0, probe.size());
    if (!read) return fail(read.error());
    if (*read != probe) return fail("the package store gave back other bytes than were written to " + out->tempPath_);
    return {}; // the writer, dropped uncommitted, removes its temporary
}

Result<StoredFile> PackageStore::addFile(std::string_view path) const {
    auto source = platform::ReadOnlyFile::open(path);
    if (!source) return fail(source.error());
    const auto size = source->size();
    if (!size) return fail("cannot tell the size of " + std::string(path));
    auto out = writer();
    if (!out) return fail(out.error());
    // Holds one piece in memory at a time: a file of 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty
    // file skips the loop and is committed with size 0.
    for (std::uint64_t offset = 0; offset < *size; offset += pieceSize) {
        auto piece = source->readAt(offset, static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, *size - offset)));
        if (!piece) return fail(piece.error());
        if (auto written = out->write(*piece); !written) return fail(written.error());
    }
    return out->commit();
}

void PackageStore::removeAbandonedUploads() const {
    // Must use the same name prefix as writer(), or leftover temporaries would not be found.
    platform::detail::removeAbandonedTemporaries(incomingName(folder_));
}

// The digest's first two characters name a subfolder: "ab12..." lies at ab/ab12... within the
// folder. commit creates that subfolder when needed.
std::string PackageStore::pathOf(std::string_view sha256) const {
    const std::string digest(sha256);
    return platform::joinPath(platform::joinPath(folder_, digest.substr(0, 2)), digest);
}

} // namespace velkor::server
