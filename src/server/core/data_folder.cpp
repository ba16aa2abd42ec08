#include "server/core/data_folder.h"

#include "base/text.h"
#include "platform/fs.h"
#include "platform/private_files.h"
#include "server/core/log.h"
#include "server/core/secrets.h"

namespace velkor::server {
namespace {

// A folder made by an earlier version (or copied in with a file backup) may be open
// to every user of the box; its secret and database are not. Returns the paths it
// closed, for one line of the log.
Result<std::vector<std::string>> restrictToOwner(const DataFolder& folder) {
    struct Private {
        std::string Path;
        bool Folder;
    };
    std::vector<Private> all;
    // Never the root folder of the box, which a mistyped --data would name.
    if (folder.Path != "/") all.push_back({folder.Path, true});
    all.push_back({folder.packagesFolder(), true});
    const auto db = folder.databaseFile();
    for (const auto& file : {folder.secretFile(), db, db + "-wal", db + "-shm"}) all.push_back({file, false});
    std::vector<std::string> changed;
    for (const auto& p : all) {
        auto done = p.Folder ? platform::restrictFolderToOwner(p.Path) : platform::restrictFileToOwner(p.Path);
        if (!done) return fail(wrap("cannot make the data folder private", done.error()));
        if (*done) changed.push_back(p.Path);
    }
    return changed;
}

} // namespace

Result<DataFolder> openDataFolder(const std::string& path) {
    DataFolder folder{.Path = std::string(trimRight(path, '/'))};
    if (folder.Path.empty()) folder.Path = "/";
    if (auto made = platform::createPrivateDirectories(folder.Path); !made) return fail(made.error());
    if (auto made = platform::createPrivateDirectories(folder.packagesFolder()); !made) return fail(made.error());
    auto changed = restrictToOwner(folder);
    if (!changed) return fail(changed.error());
    if (!changed->empty()) {
        std::string paths;
        for (const auto& p : *changed) paths += (paths.empty() ? "" : ", ") + p;
        logLine("data folder: closed to the group and to others: " + paths);
    }
    return folder;
}

Result<std::optional<std::string>> storedServerSecret(const DataFolder& folder) {
    const auto path = folder.secretFile();
    if (!platform::fileSize(path)) return std::optional<std::string>{};
    auto stored = platform::readFile(path);
    if (!stored) return fail(wrap("server secret", stored.error()));
    if (trimSpace(*stored).size() != 64) return fail("server secret " + path + " is damaged");
    return std::optional<std::string>{std::string(trimSpace(*stored))};
}

Result<std::string> serverSecret(const DataFolder& folder) {
    const auto path = folder.secretFile();
    if (auto stored = platform::readFile(path); stored && trimSpace(*stored).size() == 64) {
        return std::string(trimSpace(*stored));
    }
    auto made = newSecret(32);
    if (!made) return fail(made.error());
    // Of two processes starting at once, one writes it; the other reads that one.
    if (auto created = platform::createPrivateExclusive(path, *made + "\n"); !created) {
        auto stored = platform::readFile(path);
        if (!stored || trimSpace(*stored).size() != 64) return fail(wrap("server secret " + path, created.error()));
        return std::string(trimSpace(*stored));
    }
    return *made;
}

} // namespace velkor::server
