#include "app/update/swap.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace velkor {
namespace {

Rename orPlatform(const Rename& rename) {
    if (rename) return rename;
    return [](std::string_view from, std::string_view to) { return platform::renameReplacing(from, to); };
}

bool exists(const std::string& path) { return platform::fileSize(path).has_value(); }

// A whole copy at to, or nothing new there.
Result<void> copyWhole(const std::string& from, const std::string& to) { return platform::copyFileReplacing(from, to); }

// The retired images in the folder, newest process id last (ids are not an age,
// but any of them is a whole image of a version that ran).
std::vector<std::string> retiredImages(const AgentFiles& files) {
    const auto dir = platform::parentDir(files.installed);
    const auto prefix = files.retired.substr(dir.size() + 1);
    std::vector<std::string> found;
    for (const auto& name : platform::detail::folderEntries(dir)) {
        if (name.starts_with(prefix) && name.find(".tmp") == std::string::npos) found.push_back(platform::joinPath(dir, name));
    }
    std::ranges::sort(found);
    return found;
}

void restoreMissing(const AgentFiles& files, const Rename& rename) {
    if (exists(files.incoming) && rename(files.incoming, files.installed)) return;
    const auto retired = retiredImages(files);
    for (auto it = retired.rbegin(); it != retired.rend(); ++it) {
        if (rename(*it, files.installed)) return;
    }
    if (exists(files.previous)) (void)copyWhole(files.previous, files.installed);
}

// Windows refuses to replace an image that runs but lets it be renamed: then the
// old image steps aside and the new one follows at once.
Result<void> replaceInstalled(const AgentFiles& files, const Rename& rename) {
    auto oneStep = rename(files.incoming, files.installed);
    if (oneStep) return {};
    const auto retired = files.retired + std::to_string(platform::processId());
    if (auto aside = rename(files.installed, retired); !aside) return fail(wrap("replace", oneStep.error()));
    auto moved = rename(files.incoming, files.installed);
    if (moved) return {};
    if (!rename(retired, files.installed)) restoreMissing(files, rename);
    return fail(moved.error());
}

void recoverUnlocked(const AgentFiles& files, const Rename& rename);

// Two runs at once (the agent, and the interface's own process) must not both
// move the names: the second leaves them to the first.
Result<platform::FileLock> takeLock(const AgentFiles& files) {
    auto lock = platform::FileLock::tryAcquire(files.lock, platform::FileLock::Mode::exclusive);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail(files.lock + ": another run is replacing the executable");
    return std::move(**lock);
}

// Shared by the swap and the return: incoming holds what is to be installed.
Result<void> installIncoming(const AgentFiles& files, const Rename& rename) {
    auto replaced = replaceInstalled(files, rename);
    if (!replaced) {
        (void)platform::removeFile(files.incoming);
        return replaced;
    }
    recoverUnlocked(files, rename); // the retired image, once it no longer runs
    return {};
}

void recoverUnlocked(const AgentFiles& files, const Rename& rename) {
    if (!exists(files.installed)) restoreMissing(files, rename);
    if (!exists(files.installed)) return; // nothing whole to stand on: leave every name as it is
    (void)platform::removeFile(files.incoming);
    for (const auto& retired : retiredImages(files)) (void)platform::removeFile(retired); // fails while it runs
    for (const auto& name : {files.installed, files.previous, files.incoming}) {
        platform::detail::removeAbandonedTemporaries(name);
    }
}

} // namespace

AgentFiles agentFilesFor(std::string installed) {
    return {.installed = installed, .previous = installed + ".previous", .incoming = installed + ".new",
            .retired = installed + ".retired-", .lock = installed + ".lock"};
}

namespace {

// Whether the names are other than a finished swap leaves them (X, perhaps
// X.previous and X.lock): most runs find nothing to do and take no lock.
bool needsRecovery(const AgentFiles& files) {
    const auto dir = platform::parentDir(files.installed);
    const auto base = files.installed.substr(dir.size() + 1);
    if (!exists(files.installed)) return exists(files.previous) || exists(files.incoming) || !retiredImages(files).empty();
    for (const auto& name : platform::detail::folderEntries(dir)) {
        if (name.starts_with(base + ".") && name != base + ".previous" && name != base + ".lock") return true;
    }
    return false;
}

} // namespace

void recoverAgentFiles(const AgentFiles& files, const Rename& rename) {
    if (!needsRecovery(files)) return;
    if (auto lock = takeLock(files)) recoverUnlocked(files, orPlatform(rename));
}

Result<void> swapIn(const AgentFiles& files, std::string_view staged, const Rename& given) {
    const auto rename = orPlatform(given);
    auto lock = takeLock(files);
    if (!lock) return fail(wrap("swap", lock.error()));
    recoverUnlocked(files, rename);
    if (!exists(files.installed)) return fail("swap: " + files.installed + ": no installed executable");
    auto copied = copyWhole(std::string(staged), files.incoming);
    if (copied) copied = platform::copyPermissions(files.installed, files.incoming); // a download is no program yet
    if (!copied) {
        (void)platform::removeFile(files.incoming);
        return fail(wrap("swap", copied.error()));
    }
    if (auto kept = copyWhole(files.installed, files.previous); !kept) {
        (void)platform::removeFile(files.incoming);
        return fail(wrap("swap", kept.error()));
    }
    if (auto done = installIncoming(files, rename); !done) return fail(wrap("swap", done.error()));
    return {};
}

Result<void> returnToPrevious(const AgentFiles& files, const Rename& given) {
    const auto rename = orPlatform(given);
    auto lock = takeLock(files);
    if (!lock) return fail(wrap("return", lock.error()));
    recoverUnlocked(files, rename);
    if (!exists(files.previous)) return fail("return: " + files.previous + ": no previous executable");
    if (auto copied = copyWhole(files.previous, files.incoming); !copied) return fail(wrap("return", copied.error()));
    if (auto done = installIncoming(files, rename); !done) return fail(wrap("return", done.error()));
    return {};
}

} // namespace velkor
