#include "app/install/install_lock.h"

#include <charconv>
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

// The holder's process id, when the file names one.
std::optional<std::uint32_t> holderOf(std::string_view content) {
    std::uint32_t id = 0;
    const auto* end = content.data() + content.size();
    const auto [at, error] = std::from_chars(content.data(), end, id);
    if (error != std::errc() || at != end || id == 0) return std::nullopt;
    return id;
}

// A holder that no longer runs (a restart, a killed agent) lets go at once; one
// that cannot be checked, or whose id may have been reused, only after two hours
// without a refresh.
bool abandoned(const std::string& path) {
    const auto content = platform::readFile(path);
    if (!content) return false; // nothing there, or unreadable: the creation decides
    if (const auto holder = holderOf(*content); holder && !platform::processRunning(*holder)) return true;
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

bool InstallLock::refresh() {
    if (path_.empty()) return false;
    const auto held = guard(path_);
    if (platform::readFile(path_).value_or("\n") != content_) return false;
    // Written anew rather than touched, so no OS call beyond the file's own
    // replacement is needed; a crash leaves the old or the new file, both ours.
    return platform::writeFileReplacing(path_, content_).has_value();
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
