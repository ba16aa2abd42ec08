#include "server/core/data_folder.h"

#include "base/text.h"
#include "platform/fs.h"
#include "server/core/secrets.h"

namespace velkor::server {

Result<DataFolder> openDataFolder(const std::string& path) {
    DataFolder folder{.Path = std::string(trimRight(path, '/'))};
    if (folder.Path.empty()) folder.Path = "/";
    if (auto made = platform::createPrivateDirectories(folder.Path); !made) return fail(made.error());
    if (auto made = platform::createPrivateDirectories(folder.packagesFolder()); !made) return fail(made.error());
    return folder;
}

Result<std::string> serverSecret(const DataFolder& folder) {
    const auto path = folder.secretFile();
    if (auto stored = platform::readFile(path); stored && trimSpace(*stored).size() == 64) {
        return std::string(trimSpace(*stored));
    }
    auto made = newSecret(32);
    if (!made) return fail(made.error());
    // Of two processes starting at once, one writes it; the other reads that one.
    if (auto created = platform::createExclusive(path, *made + "\n"); !created) {
        auto stored = platform::readFile(path);
        if (!stored || trimSpace(*stored).size() != 64) return fail(wrap("server secret " + path, created.error()));
        return std::string(trimSpace(*stored));
    }
    return *made;
}

} // namespace velkor::server
