#include "platform/file_lock.h"

#include "platform/win32/win32.h"

namespace velkor::platform {

Result<FileLock> FileLock::acquire(std::string_view path) {
    HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32::pathError("open", path));
    detail::NativeFile file(reinterpret_cast<std::intptr_t>(h));
    OVERLAPPED whole{}; // the lock covers the first byte, whatever the file holds
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) return fail(win32::pathError("lock", path));
    return FileLock(std::move(file));
}

Result<std::optional<FileLock>> FileLock::tryAcquire(std::string_view path, Mode mode) {
    HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32::pathError("open", path));
    detail::NativeFile file(reinterpret_cast<std::intptr_t>(h));
    OVERLAPPED whole{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == Mode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(h, flags, 0, 1, 0, &whole)) {
        if (GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>{};
        return fail(win32::pathError("lock", path));
    }
    return std::optional<FileLock>{FileLock(std::move(file))};
}

} // namespace velkor::platform
