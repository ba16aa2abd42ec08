#pragma once
// A backup's container: a tar archive compressed with zstd, written and read
// through libarchive, so that standard tools (tar --zstd) read it too. Only
// regular files, each named by the caller; nothing is ever extracted by the name
// an archive gives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct archive;

namespace velkor::server {

class ArchiveWriter {
public:
    // Creates the file at path with mode 0600; an existing file is refused, never
    // replaced. Dropped without finish, the writer removes what it wrote.
    [[nodiscard]] static Result<ArchiveWriter> create(const std::string& path);
    ArchiveWriter(ArchiveWriter&& other) noexcept;
    ArchiveWriter& operator=(ArchiveWriter&&) = delete;
    ~ArchiveWriter();

    [[nodiscard]] Result<void> addBytes(std::string_view name, std::string_view bytes);
    // Streams the file at path in, piece by piece.
    [[nodiscard]] Result<void> addFile(std::string_view name, const std::string& path);
    [[nodiscard]] Result<void> finish();

private:
    ArchiveWriter(archive* a, std::string path) : archive_(a), path_(std::move(path)) {}
    [[nodiscard]] Result<void> header(std::string_view name, std::int64_t size);
    archive* archive_;
    std::string path_; // removed unless finished
};

struct ArchiveEntry {
    std::string Name;
    std::int64_t Size = 0;
};

class ArchiveReader {
public:
    [[nodiscard]] static Result<ArchiveReader> open(const std::string& path);
    ArchiveReader(ArchiveReader&& other) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) = delete;
    ~ArchiveReader();

    // The next entry, or nullopt at the end. Anything but a regular file is refused.
    [[nodiscard]] Result<std::optional<ArchiveEntry>> next();
    // The current entry whole, refused past maxBytes.
    [[nodiscard]] Result<std::string> readAll(std::int64_t maxBytes);
    // The current entry piece by piece.
    [[nodiscard]] Result<void> readPieces(const std::function<Result<void>(std::string_view)>& piece);

private:
    explicit ArchiveReader(archive* a) : archive_(a) {}
    archive* archive_;
    std::optional<ArchiveEntry> current_;
};

} // namespace velkor::server
