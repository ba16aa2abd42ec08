/*
 * Keeps the latest scan result on disk as JSON: saving replaces one file in the data folder, and
 * loading gives a result back only when that file both reads and parses.
 */
#include "app/scan/last_scan.h"

#include "base/json.h"
#include "common/datadir.h"
#include "platform/fs.h"

namespace velkor {

std::string lastScanPath() { return platform::joinPath(dataDir(), "last_scan.json"); }

void saveLastScan(const ScanResult& result) {
    (void)platform::writeFileReplacing(lastScanPath(), json::marshal(result));
}

std::optional<ScanResult> loadLastScan() {
    auto text = platform::readFile(lastScanPath());
    if (!text) return std::nullopt;
    ScanResult result;
    if (!json::unmarshal(*text, result)) return std::nullopt;
    return result;
}

} // namespace velkor
