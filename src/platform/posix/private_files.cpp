#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/posix.h"

namespace velkor::platform {
namespace {

using posix::Fd;
using posix::pathError;

constexpr mode_t othersAccess = S_IRWXG | S_IRWXO;

// Removes the group's and others' bits from the open file; whether any were set.
Result<bool> restrictOpen(const Fd& fd, std::string_view path, bool wantFolder) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path));
    if ((wantFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || (st.st_mode & othersAccess) == 0) return false;
    if (::fchmod(fd.get(), st.st_mode & 07777 & ~othersAccess) != 0) return fail(pathError("chmod", path));
    return true;
}

} // namespace

void keepNewFilesPrivate() { ::umask(othersAccess); }

Result<void> createPrivateExclusive(std::string_view path, std::string_view bytes) {
    const std::string name(path);
    // O_EXCL also refuses a link at path, dangling or not.
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd.valid()) return fail(pathError("create", path));
    if (auto written = posix::writeAll(fd.get(), bytes, path); !written) {
        ::unlink(name.c_str());
        return written;
    }
    return {};
}

Result<bool> restrictFolderToOwner(std::string_view path) {
    Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? Result<bool>(false) : fail(pathError("open", path));
    return restrictOpen(fd, path, true);
}

Result<bool> restrictFileToOwner(std::string_view path) {
    // Opened, not changed by name, so that what is checked is what is changed;
    // O_NONBLOCK keeps a FIFO planted there from holding the open.
    Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT || errno == ELOOP ? Result<bool>(false) : fail(pathError("open", path));
    return restrictOpen(fd, path, false);
}

} // namespace velkor::platform
