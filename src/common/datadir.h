#pragma once
// The machine-wide data folder both programs share.

#include <string>
#include <string_view>

namespace velkor {

// %ProgramData%\VelkorDrivers ("C:\ProgramData" when ProgramData is unset or empty).
// Created with missing parents on every call; a failure to create is ignored. When
// this call creates the folder itself, it gets the protection the setup applies
// (SYSTEM and Administrators only), since scripts written there later run as SYSTEM.
[[nodiscard]] std::string dataDir();

// The data folder for a given ProgramData value, without touching the disk.
[[nodiscard]] std::string dataDirFor(std::string_view programData);

} // namespace velkor
