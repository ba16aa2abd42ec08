#pragma once
// The package files, content-addressed: each is kept once under its SHA-256
// (packages/ab/abcdef…), written through a temporary file that is flushed and
// renamed into place, so a file under its final name is always whole. Files are
// hashed as they stream in and streamed out, never held in memory whole.
//
// A temporary is named packages/incoming-HOST.tmpPID-N after the machine and the
// process writing it, so that a server starting again can tell the files of a
// writer that died from those of one still writing, on this machine or on
// another sharing the folder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace velkor::server {

struct StoredFile {
    std::string SHA256;
    std::int64_t Size = 0;
};

class PackageStore {
public:
    explicit PackageStore(std::string folder) : folder_(std::move(folder)) {}

    // Takes a file piece by piece; commit publishes it. Dropped without a commit,
    // it leaves nothing behind.
    class Writer {
    public:
        [[nodiscard]] Result<void> write(std::string_view piece);
        [[nodiscard]] Result<StoredFile> commit();

    private:
        friend class PackageStore;
        Writer(const PackageStore& store, platform::OutputFile file, std::string tempPath);
        const PackageStore* store_;
        platform::OutputFile file_;
        platform::detail::RemovedFile temp_;
        std::string tempPath_;
        std::unique_ptr<platform::Sha256> hash_; // held apart: the hash does not move
        std::int64_t size_ = 0;
    };

    [[nodiscard]] Result<Writer> writer() const;

    // Copies the file at path into the store.
    [[nodiscard]] Result<StoredFile> addFile(std::string_view path) const;

    // Where the file of that digest lives.
    [[nodiscard]] std::string pathOf(std::string_view sha256) const;

    // Whether the store can be written and read back: a few bytes through a
    // temporary, read again and removed, so that a check leaves nothing behind.
    [[nodiscard]] Result<void> check() const;

    // Removes the temporaries of writers on this machine that no longer run: the
    // uploads a crash or a kill cut short. Best effort; for the server's start.
    void removeAbandonedUploads() const;

private:
    std::string folder_;
};

} // namespace velkor::server
