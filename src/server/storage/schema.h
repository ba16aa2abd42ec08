#pragma once
// The schema, as numbered forward-only migrations applied at start.

#include <cstdint>

#include "base/error.h"
#include "server/storage/database.h"

namespace velkor::server {

// Brings the schema up to date inside the caller's write transaction: creates the
// table of applied versions when missing and applies, in order, every migration
// not yet recorded there. An engine serving several processes holds a lock of its
// own around the call so that only one of them migrates.
[[nodiscard]] Result<void> migrate(Session& session, Engine engine);

// The number of the newest migration: the schema this version writes.
[[nodiscard]] std::int64_t schemaVersion();

} // namespace velkor::server
