#pragma once
// A lock between processes, held on a file for a short critical section.

#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace velkor::platform {

// An exclusive lock on the file at path (created when missing), which the
// operating system drops when the object goes or its process ends, so a crash
// never leaves it held. Advisory: it excludes only others that take it too.
class FileLock {
public:
    // Waits until the lock is free. Errors: the file cannot be opened or locked.
    [[nodiscard]] static Result<FileLock> acquire(std::string_view path);
    // Takes the lock without waiting: nullopt while another holds it in a way that
    // excludes this one. A shared lock excludes only the exclusive one, so that many
    // holders can say "in use" to one that needs the file alone.
    enum class Mode { shared, exclusive };
    [[nodiscard]] static Result<std::optional<FileLock>> tryAcquire(std::string_view path, Mode mode);
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

private:
    explicit FileLock(detail::NativeFile file) : file_(std::move(file)) {}
    detail::NativeFile file_; // closing it releases the lock
};

} // namespace velkor::platform
