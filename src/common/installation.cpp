/*
 * Builds the product's install and shortcut paths from environment variables on each call, without
 * creating or checking anything on disk. The executable's path follows from the install folder, so
 * both move together.
 */
#include "common/installation.h"

#include <initializer_list>

#include "platform/env.h"
#include "platform/fs.h"

namespace velkor {
namespace {

constexpr std::string_view installFolderName = "Velkor Drivers";

// folder joined with each part in turn, so that each system gets its own separators.
std::string joinAll(std::string folder, std::initializer_list<std::string_view> parts) {
    for (auto part : parts) folder = platform::joinPath(folder, part);
    return folder;
}

} // namespace

std::string installDir() {
    return platform::joinPath(platform::getEnvOr("ProgramFiles", platform::defaultProgramFiles()), installFolderName);
}

std::string installedExe() { return platform::joinPath(installDir(), appExeName); }

std::vector<std::string> shortcutPaths() {
    const std::string file = std::string(appTitle) + ".lnk";
    // Unlike installDir, this has no default folder: with PUBLIC unset, joining starts from empty
    // text. The same holds for ProgramData below.
    const auto desktop = joinAll(platform::getEnv("PUBLIC").value_or(""), {"Desktop", file});
    const auto programs =
        joinAll(platform::getEnv("ProgramData").value_or(""), {"Microsoft", "Windows", "Start Menu", "Programs", file});
    return {desktop, programs};
}

} // namespace velkor
