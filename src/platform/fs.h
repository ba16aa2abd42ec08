#pragma once
// Files and folders. Paths are UTF-8 text; errors name the operation, the path and
// the system's own message ("open C:\x\y: Access is denied.").

#include <cstdint>
#include <utility>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::platform {

[[nodiscard]] Result<std::string> readFile(std::string_view path);

// Creates or truncates path and writes bytes (an ordinary writable file).
[[nodiscard]] Result<void> writeFile(std::string_view path, std::string_view bytes);

// Replaces path's content so that a crash or a full disk leaves either the old or
// the new content, never a truncated file: the bytes go to a temporary file in the
// same folder, are flushed to the disk, and the temporary file is renamed over path.
[[nodiscard]] Result<void> writeFileReplacing(std::string_view path, std::string_view bytes);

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

// A file opened read-only for reads at given offsets; closed with the object.
class ReadOnlyFile {
public:
    [[nodiscard]] static Result<ReadOnlyFile> open(std::string_view path);
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // nullopt when the size cannot be determined.
    [[nodiscard]] std::optional<std::uint64_t> size() const;
    // Exactly n bytes at offset; fewer is an error.
    [[nodiscard]] Result<std::string> readAt(std::uint64_t offset, std::size_t n) const;

private:
    ReadOnlyFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;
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
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

private:
    HeldFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;
    std::string path_;
};

// A file kept open for appending (a log). Each write lands whole at the end.
class AppendFile {
public:
    [[nodiscard]] static Result<AppendFile> open(std::string_view path);
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    [[nodiscard]] Result<void> write(std::string_view bytes);

private:
    explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

namespace detail {
// The protection of a private folder, in the Security Descriptor Definition
// Language: full control, inherited by files and subfolders, for LocalSystem (SY)
// and the Administrators group (BA) only; "P" drops what the parent passes down.
inline constexpr char privateFolderSddl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
} // namespace detail

// dir and name joined with one separator ("\" on Windows, "/" on POSIX).
[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

} // namespace velkor::platform
