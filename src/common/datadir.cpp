/*
 * Derives the data folder's path from ProgramData; dataDir also tries to create the folder and
 * returns the path whether or not that worked.
 */
#include "common/datadir.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace velkor {

std::string dataDirFor(std::string_view programData) {
    const std::string root = programData.empty() ? platform::defaultProgramData() : std::string(programData);
    return platform::joinPath(root, "VelkorDrivers");
}

std::string dataDir() {
    auto dir = dataDirFor(platform::getEnvOr("ProgramData", ""));
    (void)platform::createPrivateDirectories(dir);
    return dir;
}

} // namespace velkor
