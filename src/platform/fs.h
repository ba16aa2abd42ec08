#pragma once
// Files and folders. Paths are UTF-8 text; errors name the operation, the path and
// the system's own message ("open C:\x\y: Access is denied.").

#include <chrono>
#include <cstdint>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkor::platform {

[[nodiscard]] Result<std::string> readFile(std::string_view path);

// Creates or truncates path and writes bytes (an ordinary writable file).
[[nodiscard]] Result<void> writeFile(std::string_view path, std::string_view bytes);

// Replaces path's content so that a crash or a full disk leaves either the old or
// the new content, never a truncated file: the bytes go to a temporary file in the
// same folder ("<path>.tmp<pid>-<n>"), are flushed to the disk, and the temporary
// file is renamed over path. Temporary files of path that a process killed while
// writing left behind are removed first (those of running processes stay).
[[nodiscard]] Result<void> writeFileReplacing(std::string_view path, std::string_view bytes);

// Copies from to to as writeFileReplacing writes (to names the old content or the
// whole copy, never a part), keeping from's permission bits on POSIX so that an
// executable stays one. The whole file is read into memory: for files of a few
// tens of MiB at most.
[[nodiscard]] Result<void> copyFileReplacing(std::string_view from, std::string_view to);

// Gives to the permission bits from has on POSIX (a staged copy becomes as
// executable as the program it replaces); Windows files have none, and to's
// protection comes from its folder: success without a change.
[[nodiscard]] Result<void> copyPermissions(std::string_view from, std::string_view to);

// Creates path and its missing parents; an existing folder is success.
[[nodiscard]] Result<void> createDirectories(std::string_view path);

// As createDirectories, but a last folder created here is private: full control,
// inherited, for SYSTEM and Administrators only (POSIX: mode 0700). An existing
// folder is left as it is.
[[nodiscard]] Result<void> createPrivateDirectories(std::string_view path);

[[nodiscard]] Result<void> removeFile(std::string_view path);

// Renames from to to, replacing an existing file.
[[nodiscard]] Result<void> renameReplacing(std::string_view from, std::string_view to);

// Size of a regular file; nullopt when it cannot be queried.
[[nodiscard]] std::optional<std::uint64_t> fileSize(std::string_view path);

[[nodiscard]] bool isDirectory(std::string_view path);

// When the file was last written; nullopt when it cannot be queried.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> fileModifiedAt(std::string_view path);

// Creates path only where nothing exists yet (a link there counts as existing and
// is not followed) and writes bytes. Of several processes creating the same path
// at once, exactly one succeeds. A failed write removes the file again.
[[nodiscard]] Result<void> createExclusive(std::string_view path, std::string_view bytes);

namespace detail {

// The temporary file writeFileReplacing writes path's new content into.
[[nodiscard]] std::string replacingTempName(std::string_view path, unsigned serial);

// Removes the temporaries of path whose writers no longer run. Best effort.
void removeAbandonedTemporaries(std::string_view path);

// The names in folder dir, without "." and ".."; empty when it cannot be listed.
[[nodiscard]] std::vector<std::string> folderEntries(std::string_view dir);

// The protection of a private folder, in the Security Descriptor Definition
// Language: full control, inherited by files and subfolders, for LocalSystem (SY)
// and the Administrators group (BA) only; "P" drops what the parent passes down.
inline constexpr char privateFolderSddl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// An open file of the operating system: a descriptor on POSIX, a HANDLE on Windows;
// both fit an intptr_t, and -1 is "none" on both. Each OS defines close(). Moving
// swaps, so after an assignment the moved-from object closes what the target held
// before, and the classes below can default their moves.
class NativeFile {
public:
    NativeFile() = default;
    explicit NativeFile(std::intptr_t raw) : raw_(raw) {}
    NativeFile(NativeFile&& other) noexcept : raw_(std::exchange(other.raw_, none)) {}
    NativeFile& operator=(NativeFile&& other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;
    ~NativeFile() { close(); }

    [[nodiscard]] std::intptr_t get() const { return raw_; }

private:
    void close();
    static constexpr std::intptr_t none = -1;
    std::intptr_t raw_ = none;
};

// A file removed when the object goes; moves as NativeFile does.
class RemovedFile {
public:
    explicit RemovedFile(std::string path) : path_(std::move(path)) {}
    RemovedFile(RemovedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    RemovedFile& operator=(RemovedFile&& other) noexcept {
        std::swap(path_, other.path_);
        return *this;
    }
    RemovedFile(const RemovedFile&) = delete;
    RemovedFile& operator=(const RemovedFile&) = delete;
    ~RemovedFile() {
        if (!path_.empty()) (void)removeFile(path_);
    }

private:
    std::string path_;
};

} // namespace detail

// A file opened read-only for reads at given offsets; closed with the object.
class ReadOnlyFile {
public:
    [[nodiscard]] static Result<ReadOnlyFile> open(std::string_view path);
    ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
    ReadOnlyFile& operator=(ReadOnlyFile&&) noexcept = default;

    // nullopt when the size cannot be determined.
    [[nodiscard]] std::optional<std::uint64_t> size() const;
    // Exactly n bytes at offset; fewer is an error.
    [[nodiscard]] Result<std::string> readAt(std::uint64_t offset, std::size_t n) const;
    // The same into a buffer of the caller's, which a stream reuses piece after piece.
    [[nodiscard]] Result<void> readInto(std::uint64_t offset, std::span<char> into) const;

private:
    ReadOnlyFile(detail::NativeFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    detail::NativeFile file_;
    std::string path_;
};

// A file written anew and then held open read-only, for a program run elevated to
// read from a folder that others can write to: while the object lives, Windows'
// sharing rules keep anyone else from changing, replacing or deleting the file
// (and from renaming the folders above it). What is held is checked to be what
// was written. POSIX cannot lock others out; there the file is only created anew
// with mode 0600. The file is removed when the object goes.
class HeldFile {
public:
    [[nodiscard]] static Result<HeldFile> create(std::string_view path, std::string_view bytes);
    HeldFile(HeldFile&&) noexcept = default;
    HeldFile& operator=(HeldFile&&) noexcept = default;

private:
    HeldFile(detail::NativeFile file, std::string path) : removed_(std::move(path)), file_(std::move(file)) {}
    // Declared first, so removed after the file is closed: Windows does not delete
    // a file that is open without delete sharing.
    detail::RemovedFile removed_;
    detail::NativeFile file_;
};

// A file kept open for appending (a log). Each write lands whole at the end.
class AppendFile {
public:
    [[nodiscard]] static Result<AppendFile> open(std::string_view path);
    AppendFile(AppendFile&&) noexcept = default;
    AppendFile& operator=(AppendFile&&) noexcept = default;

    [[nodiscard]] Result<void> write(std::string_view bytes);

private:
    explicit AppendFile(detail::NativeFile file) : file_(std::move(file)) {}
    detail::NativeFile file_;
};

// A file created (or truncated) for writing piece by piece; closed with the object.
class OutputFile {
public:
    [[nodiscard]] static Result<OutputFile> create(std::string_view path);
    OutputFile(OutputFile&&) noexcept = default;
    OutputFile& operator=(OutputFile&&) noexcept = default;

    [[nodiscard]] Result<void> write(std::string_view bytes);
    // Returns once what was written is on the disk, before a rename publishes it.
    [[nodiscard]] Result<void> flushToDisk();

private:
    OutputFile(detail::NativeFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    detail::NativeFile file_;
    std::string path_;
};

// dir and name joined with one separator ("\" on Windows, "/" on POSIX).
[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

// The folder that holds path: everything before its last separator ("\" or "/"
// on Windows, "/" on POSIX); empty when path has none.
[[nodiscard]] std::string parentDir(std::string_view path);

// Whether a and b are the same text without regard to letter case, compared as
// the system compares file names (Windows: its own case-insensitive ordinal
// comparison; POSIX, whose names keep their case, folds the letters the product
// knows). No other normalisation: "C:\x\" and "C:\x" differ.
[[nodiscard]] bool equalPathsIgnoringCase(std::string_view a, std::string_view b);

} // namespace velkor::platform
