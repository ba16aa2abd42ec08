#pragma once
// last_scan.json in the data folder: the most recent scan result, in its compact
// JSON form, so the interface shows it again after a restart and the agent can
// tell how old it is.

#include <optional>
#include <string>

#include "wire/records.h"

namespace velkor {

[[nodiscard]] std::string lastScanPath();

// Replaces the stored result; a failure leaves the older file and is not reported.
void saveLastScan(const ScanResult& result);

// The stored result; nothing when the file is missing, unreadable or not a valid
// result.
[[nodiscard]] std::optional<ScanResult> loadLastScan();

} // namespace velkor
