#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velkor::platform {

// flock rather than fcntl locks: those belong to the process, so two threads of
// one process would not exclude each other, and closing any descriptor of the
// file would drop them.
Result<FileLock> FileLock::acquire(std::string_view path) {
    const std::string name(path);
    detail::NativeFile file(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) return fail("open " + name + ": " + std::strerror(errno));
    while (::flock(static_cast<int>(file.get()), LOCK_EX) != 0) {
        if (errno != EINTR) return fail("lock " + name + ": " + std::strerror(errno));
    }
    return FileLock(std::move(file));
}

Result<std::optional<FileLock>> FileLock::tryAcquire(std::string_view path, Mode mode) {
    const std::string name(path);
    detail::NativeFile file(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) return fail("open " + name + ": " + std::strerror(errno));
    const int how = (mode == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while (::flock(static_cast<int>(file.get()), how) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
        if (errno != EINTR) return fail("lock " + name + ": " + std::strerror(errno));
    }
    return std::optional<FileLock>{FileLock(std::move(file))};
}

} // namespace velkor::platform
