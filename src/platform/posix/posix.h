#pragma once
// Private helpers of the POSIX implementation, the twin of win32/win32.h.
// Only files under src/platform/posix include this.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velkor::platform::posix {

// "op path: the system's own message for code".
[[nodiscard]] Error pathError(std::string_view op, std::string_view path, int code = errno);

// Writes every byte to fd, resuming after interrupted and short writes; the error
// names path.
[[nodiscard]] Result<void> writeAll(int fd, std::string_view bytes, std::string_view path);

// Owns a file descriptor; a negative one means none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void reset() {
        if (valid()) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The names a folder stream lists, without "." and ".."; closes the stream. A null
// stream (the folder could not be opened) lists nothing.
inline std::vector<std::string> namesIn(DIR* stream) {
    std::vector<std::string> names;
    if (stream == nullptr) return names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

} // namespace velkor::platform::posix
