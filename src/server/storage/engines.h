#pragma once
// The two engines behind openDatabase.

#include <memory>
#include <string>

#include "base/error.h"
#include "server/storage/database.h"

namespace velkor::server {

// The SQLite file at path (created when missing), in WAL mode, with one writer
// thread that groups queued writes into one transaction.
[[nodiscard]] Result<std::unique_ptr<Database>> openSqlite(const std::string& path);

// The PostgreSQL database that url names (a libpq connection URL), with a small
// pool of connections.
[[nodiscard]] Result<std::unique_ptr<Database>> openPostgres(const std::string& url);

} // namespace velkor::server
