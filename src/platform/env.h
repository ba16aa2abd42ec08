#pragma once
// Environment variables and well-known locations.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::platform {

// nullopt when the variable is unset.
[[nodiscard]] std::optional<std::string> getEnv(std::string_view name);
// The variable's value, or fallback when it is unset or empty.
[[nodiscard]] std::string getEnvOr(std::string_view name, std::string_view fallback);
void setEnv(std::string_view name, std::string_view value);
void unsetEnv(std::string_view name);

// The computer's host name as the system reports it; empty when it cannot be read.
[[nodiscard]] std::string hostName();

// Full path of the running executable.
[[nodiscard]] Result<std::string> executablePath();

// The user's temporary folder (Windows: TMP, TEMP, USERPROFILE, then the Windows
// folder; POSIX: TMPDIR, then /tmp).
[[nodiscard]] std::string tempDir();

// Where machine-wide program data lives when ProgramData is unset or empty:
// "C:\ProgramData" on Windows; on POSIX /var/lib for root, else the user's
// ~/.local/share, since the POSIX build is the developers' stand-in.
[[nodiscard]] std::string defaultProgramData();

// Where programs are installed when ProgramFiles is unset or empty:
// "C:\Program Files" on Windows, /opt on POSIX.
[[nodiscard]] std::string defaultProgramFiles();

} // namespace velkor::platform
