#include "app/entry/logging.h"

#include "common/datadir.h"
#include "common/log.h"
#include "platform/fs.h"

namespace velkor {

void setupLog(bool agent) {
    const auto path = platform::joinPath(dataDir(), agent ? "agent.log" : "app.log");
    if (auto size = platform::fileSize(path); size && *size > logRotateAbove) {
        (void)platform::renameReplacing(path, path + ".old");
    }
    if (auto file = platform::AppendFile::open(path)) setLogDestination(std::move(*file));
}

} // namespace velkor
