#pragma once
// Backups that restore: one archive (archive.h) with everything a server needs to
// come back as it was, and the restore and the migration that load it.
//
// The archive's entries, in this order:
//   velkor-backup.json    {"format": 1, "created": UNIX-SECONDS, "engine": "sqlite"|"postgres",
//                          "database": OUTLINE, "packages": [{"sha256": HEX, "size": N, "included": BOOL}]}
//                         OUTLINE: {"schemaVersion": N, "tables": [{"name", "rows"}], "sequences": {TABLE: LAST-ID}}
//   server.secret         the server's secret, as in the data folder
//   database/NNNNNN.json  the database's rows, one page each (logical_copy.h), tables in order
//   packages/SHA256       each package file that is included, under its digest
// The database is copied as rows inside one read transaction, so it is one
// consistent state while the server serves, and it loads into either engine.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/core/data_folder.h"
#include "server/storage/database.h"

namespace velkor::server {

struct BackupSummary {
    std::int64_t Rows = 0;
    std::int64_t Packages = 0; // files in the archive
    std::vector<std::string> MissingPackages; // recorded by the database, absent from the store
};

// Writes the archive at path (0600; an existing file is refused). Without
// packages, their digests are listed only.
[[nodiscard]] Result<BackupSummary> writeBackup(const DataFolder& folder, Database& db, const std::string& path,
                                                bool withPackages, std::int64_t now);

struct RestoreSummary {
    std::int64_t Rows = 0;
    std::int64_t Packages = 0;
    // Packages the database names whose file is neither in the archive nor in the
    // store: their downloads will fail until they are added again.
    std::vector<std::string> MissingPackages;
};

// Puts the archive back: the secret and the packages into folder; the database
// into databaseUrl when given (an empty PostgreSQL database, refused otherwise),
// else into the folder's SQLite file, which it replaces whole (its old -wal and
// -shm files too) only once everything is loaded. The caller makes sure no
// server uses the folder.
[[nodiscard]] Result<RestoreSummary> restoreBackup(const std::string& path, const DataFolder& folder,
                                                   const std::string& databaseUrl);

// Copies every row of from into to, an empty database: the migration.
[[nodiscard]] Result<std::int64_t> copyDatabase(Database& from, Database& to);

} // namespace velkor::server
