#pragma once
// The database keeps a fingerprint of the server's secret (a keyed hash, from
// which the secret cannot be found), written at the first start. A database with
// another secret beside it would break the audit chain, the bootstrap keys and
// the second factors for good, so the server refuses to start instead.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/core/data_folder.h"
#include "server/storage/database.h"

namespace velkor::server {

// The server secret that belongs to db: the data folder's, whose fingerprint is
// recorded when the database has none yet (a new secret is made only then).
// Errors: the secret is missing or is not the one the database was used with.
[[nodiscard]] Result<std::string> matchedServerSecret(const DataFolder& folder, Database& db, std::int64_t now);

[[nodiscard]] std::string secretFingerprint(std::string_view secret);

} // namespace velkor::server
