#pragma once
// Where the setup puts the product and what it registers with the shell: one
// home for the setup, which creates them, and the uninstall, which removes them.
// The registration script gets the title and the uninstall key from the same
// build settings as product.h.

#include <string>
#include <string_view>
#include <vector>

#include "common/product.h"

namespace velkor {

inline constexpr std::string_view appExeName = "VelkorDrivers.exe";

// %ProgramFiles%\Velkor Drivers ("C:\Program Files" when ProgramFiles is unset or empty).
[[nodiscard]] std::string installDir();

// The application executable in installDir().
[[nodiscard]] std::string installedExe();

// The shortcut named after the product in the public desktop folder (%PUBLIC%\Desktop)
// and in the all-users Start-menu programs folder
// (%ProgramData%\Microsoft\Windows\Start Menu\Programs), in that order.
[[nodiscard]] std::vector<std::string> shortcutPaths();

} // namespace velkor
