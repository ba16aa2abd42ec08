/*
 * Gives file access in two forms: functions that take a path, and handle classes that keep a
 * descriptor in a NativeFile. Content is written through writeAll, which carries on after partial
 * writes and signals, and failed operations return an error naming what was tried.
 * writeFileReplacing and copyFileReplacing meet in replaceWithMode, which fills a temporary, syncs
 * it and renames it over the target, so whoever opens the path finds the old content or the new.
 * The queries answer nullopt or false instead of an error.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "platform/posix/posix.h"

namespace velkor::platform {

Error posix::pathError(std::string_view op, std::string_view path, int code) {
    return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(code));
}

Result<void> posix::writeAll(int fd, std::string_view bytes, std::string_view path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("write", path));
        }
        // write may take only part of the bytes: if 4 of 10 are taken, the next round offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

using posix::Fd;
using posix::pathError;
using posix::writeAll;

int native(const detail::NativeFile& file) { return static_cast<int>(file.get()); }

// Creates the missing folders from the top down. lastMode is for the full path, 0755 for its
// parents, both under the umask; a folder that already exists keeps its mode.
Result<void> makeFolders(std::string_view path, mode_t lastMode) {
    const std::string full(path);
    // Starting at 1 skips a leading slash, which would give an empty prefix. "/a/b" stops at i = 2
    // for "/a" and at i = 4, the end, for "/a/b".
    for (std::size_t i = 1; i <= full.size(); ++i) {
        if (i != full.size() && full[i] != '/') continue;
        const std::string prefix = full.substr(0, i);
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        const mode_t mode = (i == full.size()) ? lastMode : 0755;
        // EEXIST is accepted because another process may create the folder between the stat and
        // the mkdir.
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", prefix));
    }
    return {};
}

} // namespace

Result<std::string> readFile(std::string_view path) {
    Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(pathError("open", path));
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path));
        }
        // The end is found by a read of 0 bytes, not from a size asked beforehand, so a file that
        // grows meanwhile, or one under /proc that reports size 0, is still read to its end.
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void> writeFile(std::string_view path, std::string_view bytes) {
    // The old content is gone as soon as this open succeeds. 0644 counts only when the file is
    // created; an existing one keeps its mode.
    Fd fd(::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(pathError("open", path));
    return writeAll(fd.get(), bytes, path);
}

namespace {

// A given mode is set on the temporary before the rename, so that path never
// names the new content without it; without one, 0644 under the umask.
Result<void> replaceWithMode(std::string_view path, std::string_view bytes, std::optional<mode_t> mode) {
    // Gives each call in this process its own number, so that two threads replacing the same path
    // do not share a temporary.
    static std::atomic<unsigned> serial{0};
    detail::removeAbandonedTemporaries(path);
    const std::string temp = detail::replacingTempName(path, serial++);
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) return fail(pathError("open", temp));
        auto written = writeAll(fd.get(), bytes, temp);
        // fchmod sets the mode exactly, whereas the mode given to open is reduced by the umask.
        if (written && mode && ::fchmod(fd.get(), *mode) != 0) written = fail(pathError("chmod", temp));
        // Synced before the rename; otherwise a crash could leave path naming a file whose data
        // never reached the disk.
        if (written && ::fsync(fd.get()) != 0) written = fail(pathError("sync", temp));
        if (!written) {
            ::unlink(temp.c_str());
            return written;
        }
    }
    if (::rename(temp.c_str(), std::string(path).c_str()) != 0) {
        // The error is put together before the unlink, which may change errno.
        auto error = pathError("rename", path);
        ::unlink(temp.c_str());
        return fail(error);
    }
    return {};
}

} // namespace

Result<void> writeFileReplacing(std::string_view path, std::string_view bytes) { return replaceWithMode(path, bytes, std::nullopt); }

Result<void> copyPermissions(std::string_view from, std::string_view to) {
    struct stat st {};
    if (::stat(std::string(from).c_str(), &st) != 0) return fail(pathError("stat", from));
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
    // 0100644 becomes 0644.
    if (::chmod(std::string(to).c_str(), st.st_mode & 07777) != 0) return fail(pathError("chmod", to));
    return {};
}

Result<void> copyFileReplacing(std::string_view from, std::string_view to) {
    struct stat st {};
    if (::stat(std::string(from).c_str(), &st) != 0) return fail(pathError("stat", from));
    // The whole file is held in memory while it is copied.
    auto bytes = readFile(from);
    if (!bytes) return fail(bytes.error());
    return replaceWithMode(to, *bytes, st.st_mode & 07777);
}

Result<void> createDirectories(std::string_view path) { return makeFolders(path, 0755); }

Result<void> createPrivateDirectories(std::string_view path) { return makeFolders(path, 0700); }

Result<void> removeFile(std::string_view path) {
    // unlink removes a link itself, not its target, and refuses a folder.
    if (::unlink(std::string(path).c_str()) != 0) return fail(pathError("remove", path));
    return {};
}

Result<void> renameReplacing(std::string_view from, std::string_view to) {
    if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
        return fail(pathError("rename", std::string(from) + " " + std::string(to)));
    }
    return {};
}

std::optional<std::uint64_t> fileSize(std::string_view path) {
    struct stat st {};
    // A link is followed, and anything but a regular file has no size here, so a folder answers
    // nullopt just as a missing path does.
    if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool isDirectory(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::chrono::system_clock::time_point> fileModifiedAt(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // The cast is needed because system_clock may tick more coarsely than the file's nanoseconds;
    // what does not fit is cut off.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

Result<void> createExclusive(std::string_view path, std::string_view bytes) {
    const std::string name(path);
    // O_EXCL also refuses a link at path, dangling or not.
    posix::Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(pathError("create", path));
    // O_EXCL has shown that this call created the file, so removing it after a failed write does
    // not destroy content that was there before.
    if (auto written = writeAll(fd.get(), bytes, path); !written) {
        ::unlink(name.c_str());
        return written;
    }
    return {};
}

std::vector<std::string> detail::folderEntries(std::string_view dir) {
    return posix::namesIn(::opendir(std::string(dir).c_str()));
}

void detail::NativeFile::close() {
    // raw_ is set to none as its value is taken, so a second close does nothing and cannot hit a
    // descriptor number that has since been reused.
    if (raw_ != none) ::close(static_cast<int>(std::exchange(raw_, none)));
}

Result<ReadOnlyFile> ReadOnlyFile::open(std::string_view path) {
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path));
    return ReadOnlyFile(detail::NativeFile(fd), std::string(path));
}

std::optional<std::uint64_t> ReadOnlyFile::size() const {
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer stays about this file even after a
    // rename or a replacement.
    if (::fstat(native(file_), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> ReadOnlyFile::readInto(std::uint64_t offset, std::span<char> into) const {
    const std::size_t n = into.size();
    std::size_t got = 0;
    while (got < n) {
        // pread takes its offset as an argument and leaves the descriptor's position alone, so
        // reads do not disturb one another.
        const ssize_t chunk = ::pread(native(file_), into.data() + got, n - got, static_cast<off_t>(offset + got));
        if (chunk < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path_));
        }
        if (chunk == 0) break;
        got += static_cast<std::size_t>(chunk);
    }
    // A short read is an error, never a partial success: asking for 10 bytes at offset 95 of a
    // 100-byte file fails, though 5 bytes have already been put into the buffer.
    if (got < n) return fail("read " + path_ + ": unexpected end of file");
    return {};
}

Result<std::string> ReadOnlyFile::readAt(std::uint64_t offset, std::size_t n) const {
    std::string bytes(n, '\0');
    if (auto read = readInto(offset, bytes); !read) return fail(read.error());
    return bytes;
}

Result<HeldFile> HeldFile::create(std::string_view path, std::string_view bytes) {
    const std::string name(path);
    ::unlink(name.c_str()); // a name left behind, or planted, is never written through
    // O_EXCL makes the open fail if something takes the name again after the unlink. 0600 keeps
    // the content to its owner.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(pathError("open", path));
    // The descriptor gets its owner before the write, so the error return below needs no close of
    // its own.
    HeldFile result(detail::NativeFile(fd), name);
    if (auto written = writeAll(fd, bytes, path); !written) return fail(written.error());
    return result;
}

Result<AppendFile> AppendFile::open(std::string_view path) {
    // With O_APPEND each write goes to the current end of the file, even when others append to it
    // too.
    const int fd = ::open(std::string(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(pathError("open", path));
    return AppendFile(detail::NativeFile(fd));
}

// No path is kept in an AppendFile, so its write errors say "log" instead.
Result<void> AppendFile::write(std::string_view bytes) { return writeAll(native(file_), bytes, "log"); }

Result<OutputFile> OutputFile::create(std::string_view path) {
    const int fd = ::open(std::string(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(pathError("open", path));
    return OutputFile(detail::NativeFile(fd), std::string(path));
}

Result<void> OutputFile::write(std::string_view bytes) { return writeAll(native(file_), bytes, path_); }

Result<void> OutputFile::flushToDisk() {
    // write only hands the bytes to the system; this waits until they are on the disk.
    if (::fsync(native(file_)) != 0) return fail(pathError("fsync", path_));
    return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // "/x" and "/x/" joined with "a" both give "/x/a". An empty dir adds no slash, so the name
    // stays relative.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string parentDir(std::string_view path) {
    const auto last = path.rfind('/');
    // "a/b" gives "a"; a bare name has no slash and gives an empty string.
    return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
}

bool equalPathsIgnoringCase(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

} // namespace velkor::platform
