#include "platform/fs.h"

#include <charconv>

#include "platform/process.h"

namespace velkor::platform::detail {
namespace {

// The writer's process id when name is one of base's temporaries, "<base>.tmp<pid>-<n>".
std::optional<std::uint32_t> temporaryOwner(std::string_view base, std::string_view name) {
    const std::string prefix = std::string(base) + ".tmp";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::uint32_t pid = 0;
    const auto [afterPid, pidError] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (pidError != std::errc() || afterPid == name.data() || afterPid == name.data() + name.size() || *afterPid != '-') {
        return std::nullopt;
    }
    const std::string_view serial(afterPid + 1, name.data() + name.size() - (afterPid + 1));
    unsigned n = 0;
    const auto [end, serialError] = std::from_chars(serial.data(), serial.data() + serial.size(), n);
    if (serialError != std::errc() || serial.empty() || end != serial.data() + serial.size()) return std::nullopt;
    return pid;
}

} // namespace

std::string replacingTempName(std::string_view path, unsigned serial) {
    return std::string(path) + ".tmp" + std::to_string(processId()) + "-" + std::to_string(serial);
}

// A writer killed between creating its temporary and the rename leaves the file
// behind, and nothing else would ever delete it. The process id in the name tells
// a dead writer's file from one still being written; our own are never touched.
void removeAbandonedTemporaries(std::string_view path) {
    const std::string dir = parentDir(path);
    const std::string_view base = path.substr(dir.empty() ? 0 : dir.size() + 1);
    for (const auto& name : folderEntries(dir.empty() ? "." : dir)) {
        const auto owner = temporaryOwner(base, name);
        if (owner && *owner != processId() && !processRunning(*owner)) (void)removeFile(joinPath(dir, name));
    }
}

} // namespace velkor::platform::detail
