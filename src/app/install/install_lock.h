#pragma once
// The machine-wide install lock, so that the interface's install job and the
// agent's installations never run at once, across processes.
//
// The lock is the file <data folder>\install.lock, created exclusively and holding
// the decimal process id of its holder (no line feed). It is abandoned, and taken
// over, once that process no longer runs, or when it was last modified more than
// two hours ago (its holder cannot be checked, or the id now names another
// program); a holder refreshes it before each driver, so a long installation keeps it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velkor {

inline constexpr std::chrono::seconds lockAbandonedAfter{7200};

[[nodiscard]] std::string installLockPath();

// A held lock; released by release() or when it goes.
class InstallLock {
public:
    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

    // Deletes the lock file if it is still ours: after two hours another process
    // may have taken it over, and its lock is left alone.
    void release();

    // Writes the file anew while it is still ours, so its age starts again; false
    // when it was released or taken over.
    bool refresh();

private:
    friend std::optional<InstallLock> acquireLock();
    InstallLock(std::string path, std::string content) : path_(std::move(path)), content_(std::move(content)) {}
    std::string path_; // empty once released
    std::string content_;
};

// The lock, or nullopt when another process holds it (or the file cannot be
// created at all). Removing an abandoned file, creating ours and releasing run
// under a short-lived system lock that every taker holds, so two takers that saw
// the same abandoned file cannot both end up holding the lock, and a release
// cannot delete a lock that was just taken over.
[[nodiscard]] std::optional<InstallLock> acquireLock();

} // namespace velkor
