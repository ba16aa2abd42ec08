#pragma once
// Private helpers of the POSIX implementation, the twin of win32/win32.h.
// Only files under src/platform/posix include this.

#include <unistd.h>

#include <utility>

namespace velkor::platform::posix {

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

} // namespace velkor::platform::posix
