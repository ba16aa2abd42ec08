/*
 * Writes and reads a backup's container through libarchive, turning its status codes into Results.
 * A writer starts on a fresh file, takes entries one after another and counts as complete once
 * finish succeeds. A reader moves forward only: next makes an entry current, and readAll or
 * readPieces then consume its data. Both classes own one libarchive handle and leave null behind
 * when moved from, so a single object frees it.
 */
#include "server/backup/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <utility>

#include "platform/fs.h"
#include "platform/private_files.h"

namespace velkor::server {
namespace {

// Serves both as the unit in which addFile copies a file and as the block size in which libarchive
// reads a backup.
constexpr std::size_t pieceSize = 256 * 1024;
// Entry names the backup itself writes are short; a longer one is not ours.
constexpr std::size_t maxNameLength = 200;

// The text belongs to the handle, so it is copied into the Error while the handle is still alive.
// libarchive returns null when it has recorded no error, hence the fallback.
Error archiveError(archive* a, std::string_view what) {
    const char* why = archive_error_string(a);
    return Error(std::string(what) + ": " + (why != nullptr ? why : "unknown error"));
}

} // namespace

Result<ArchiveWriter> ArchiveWriter::create(const std::string& path) {
    // Nothing owns the path yet, so a refusal here leaves an existing file untouched.
    if (auto made = platform::createPrivateExclusive(path, ""); !made) return fail(wrap("backup", made.error()));
    archive* a = archive_write_new();
    // The writer takes over the handle and the path before anything else can fail. Each return
    // below, the out-of-memory one included, therefore removes the new file.
    ArchiveWriter writer(a, path);
    if (a == nullptr) return fail("backup: out of memory");
    // The file exists already with mode 0600; libarchive opens it again for writing.
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK || archive_write_add_filter_zstd(a) != ARCHIVE_OK ||
        archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        return fail(archiveError(a, "backup " + path));
    }
    return writer;
}

// The path is taken along with the handle: a moved-from writer that kept it would delete the file
// in its destructor while the new owner is still writing.
ArchiveWriter::ArchiveWriter(ArchiveWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), path_(std::exchange(other.path_, {})) {}

ArchiveWriter::~ArchiveWriter() {
    // Freeing also closes an archive that is still open, so the file is let go before it is
    // removed.
    if (archive_ != nullptr) archive_write_free(archive_);
    if (!path_.empty()) (void)platform::removeFile(path_);
}

// A tar header stands before its data and states the length, so the caller must know the size
// beforehand and then write exactly that many bytes. The name is copied because a string_view need
// not end in a null. A mere warning from libarchive counts as a failure too.
Result<void> ArchiveWriter::header(std::string_view name, std::int64_t size) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    const std::string n(name);
    archive_entry_set_pathname(entry.get(), n.c_str());
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) return fail(archiveError(archive_, "backup " + n));
    return {};
}

Result<void> ArchiveWriter::addBytes(std::string_view name, std::string_view bytes) {
    if (auto h = header(name, static_cast<std::int64_t>(bytes.size())); !h) return h;
    if (!bytes.empty() && archive_write_data(archive_, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
        return fail(archiveError(archive_, "backup " + std::string(name)));
    }
    return {};
}

// The size is taken once and fixes both the header and the loop, so bytes appended to the file
// meanwhile are not copied. A file of 600 KiB goes in as pieces of 256, 256 and 88 KiB.
Result<void> ArchiveWriter::addFile(std::string_view name, const std::string& path) {
    auto source = platform::ReadOnlyFile::open(path);
    if (!source) return fail(source.error());
    const auto size = source->size();
    if (!size) return fail("cannot tell the size of " + path);
    if (auto h = header(name, static_cast<std::int64_t>(*size)); !h) return h;
    std::string piece(pieceSize, '\0');
    for (std::uint64_t offset = 0; offset < *size; offset += pieceSize) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, *size - offset));
        if (auto read = source->readInto(offset, std::span<char>(piece.data(), n)); !read) return fail(read.error());
        if (archive_write_data(archive_, piece.data(), n) != static_cast<la_ssize_t>(n)) {
            return fail(archiveError(archive_, "backup " + path));
        }
    }
    return {};
}

Result<void> ArchiveWriter::finish() {
    // Closing writes out what the compressor still holds and the archive's end, so it can fail on
    // a full disk. The path is cleared after success alone, which leaves a file that failed to
    // close for the destructor to remove.
    if (archive_write_close(archive_) != ARCHIVE_OK) return fail(archiveError(archive_, "backup " + path_));
    path_.clear();
    return {};
}

Result<ArchiveReader> ArchiveReader::open(const std::string& path) {
    archive* a = archive_read_new();
    if (a == nullptr) return fail("restore: out of memory");
    ArchiveReader reader(a);
    // Only the form a backup is written in: no other format's parser sees the file.
    if (archive_read_support_format_tar(a) != ARCHIVE_OK || archive_read_support_filter_zstd(a) != ARCHIVE_OK ||
        archive_read_open_filename(a, path.c_str(), pieceSize) != ARCHIVE_OK) {
        return fail(archiveError(a, "cannot read the backup " + path));
    }
    return reader;
}

ArchiveReader::ArchiveReader(ArchiveReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), current_(std::move(other.current_)) {}

ArchiveReader::~ArchiveReader() {
    if (archive_ != nullptr) archive_read_free(archive_);
}

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
    archive_entry* entry = nullptr;
    const int got = archive_read_next_header(archive_, &entry);
    // Cleared before the checks, so that after the end, damage or a refused entry the read methods
    // report that no entry is open instead of using the previous one's size.
    current_.reset();
    if (got == ARCHIVE_EOF) return std::optional<ArchiveEntry>{};
    if (got != ARCHIVE_OK) return fail(archiveError(archive_, "the backup is damaged"));
    const char* name = archive_entry_pathname(entry);
    // The size must be stated, because readAll checks its limit against it and readPieces compares
    // the data with it.
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry) ||
        archive_entry_size(entry) < 0 || std::string_view(name).size() > maxNameLength) {
        return fail("the backup holds an entry that is not one of its files");
    }
    current_ = ArchiveEntry{.Name = name, .Size = archive_entry_size(entry)};
    return current_;
}

Result<std::string> ArchiveReader::readAll(std::int64_t maxBytes) {
    if (!current_) return fail("no entry of the backup is open");
    // Refused on the stated size, before any data is read. readPieces then stops at that size, so
    // out cannot grow past maxBytes.
    if (current_->Size > maxBytes) return fail("the backup's " + current_->Name + " is larger than any it writes");
    std::string out;
    auto read = readPieces([&](std::string_view piece) -> Result<void> {
        out += piece;
        return {};
    });
    if (!read) return fail(read.error());
    return out;
}

// The view handed to piece points into a buffer that the next read overwrites, so the callback
// must use or copy it at once. It may have received pieces before a failure shows, so what it
// gathered counts as whole only when this returns success.
Result<void> ArchiveReader::readPieces(const std::function<Result<void>(std::string_view)>& piece) {
    if (!current_) return fail("no entry of the backup is open");
    std::array<char, 64 * 1024> buffer{};
    std::int64_t total = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(archive_, buffer.data(), buffer.size());
        if (n < 0) return fail(archiveError(archive_, "the backup is damaged"));
        if (n == 0) break;
        total += n;
        // Checked before the piece is passed on, so the callback gets no more bytes than the
        // header states.
        if (total > current_->Size) return fail("the backup's " + current_->Name + " is longer than its header says");
        if (auto took = piece(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !took) return took;
    }
    if (total != current_->Size) return fail("the backup's " + current_->Name + " is cut short");
    return {};
}

} // namespace velkor::server
