#include "app/install/install_lock.h"

#include <utility>

#include "common/datadir.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace velkor {
namespace {

// The system lock that makes check, delete and create one step. Without it (no
// data folder) the exclusive creation below fails as well.
std::optional<platform::FileLock> guard(const std::string& lockPath) {
    auto held = platform::FileLock::acquire(lockPath + ".guard");
    if (!held) return std::nullopt;
    return std::move(*held);
}

bool abandoned(const std::string& path) {
    const auto modified = platform::fileModifiedAt(path);
    return modified && std::chrono::system_clock::now() - *modified > lockAbandonedAfter;
}

} // namespace

std::string installLockPath() { return platform::joinPath(dataDir(), "install.lock"); }

InstallLock::InstallLock(InstallLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), content_(std::move(other.content_)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        content_ = std::move(other.content_);
    }
    return *this;
}

InstallLock::~InstallLock() { release(); }

void InstallLock::release() {
    if (path_.empty()) return;
    const auto held = guard(path_);
    if (platform::readFile(path_).value_or("\n") == content_) (void)platform::removeFile(path_);
    path_.clear();
}

std::optional<InstallLock> acquireLock() {
    const auto path = installLockPath();
    const auto held = guard(path);
    if (abandoned(path)) (void)platform::removeFile(path);
    std::string id = std::to_string(platform::processId());
    if (!platform::createExclusive(path, id)) return std::nullopt;
    return InstallLock(path, std::move(id));
}

} // namespace velkor
