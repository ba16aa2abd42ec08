#pragma once
// The server's data folder: the embedded database, the package store, the
// server's own secret, and the setup program the panel personalises. A first try runs in ./velkor-server-data; an installed
// server uses /var/lib/velkor-server.

#include <optional>
#include <string>

#include "base/error.h"

namespace velkor::server {

inline constexpr const char* defaultDataFolder = "velkor-server-data";

struct DataFolder {
    std::string Path;

    [[nodiscard]] std::string databaseFile() const { return Path + "/velkor.db"; }
    [[nodiscard]] std::string packagesFolder() const { return Path + "/packages"; }
    [[nodiscard]] std::string secretFile() const { return Path + "/server.secret"; }
    [[nodiscard]] std::string setupFile() const { return Path + "/VelkorDrivers-Setup.exe"; }
    // Held (shared) by every server using the folder, so that a restore can tell
    // it is in use; the operating system drops it when the server ends.
    [[nodiscard]] std::string lockFile() const { return Path + "/server.lock"; }
};

// Creates the folder (owner only) when missing. An existing one is closed to the
// group and to others, with the packages folder, the secret and the database's
// files (0700 and 0600), saying so once in the log when it changed anything.
[[nodiscard]] Result<DataFolder> openDataFolder(const std::string& path);

// The server's own secret (32 random bytes as hex, made on first use, readable by
// the owner only), from which the bootstrap keys are derived so that none of them
// is stored in the clear.
[[nodiscard]] Result<std::string> serverSecret(const DataFolder& folder);

// The secret the folder holds, without making one: nullopt when there is none.
// Errors: the file is there but cannot be read or is not a secret.
[[nodiscard]] Result<std::optional<std::string>> storedServerSecret(const DataFolder& folder);

} // namespace velkor::server
