#pragma once
// The browsers that can show the local page as an application window.

#include <string>
#include <vector>

#include "platform/process.h"

namespace velkor::platform {

// Chromium-based browsers that exist on this machine, in the order to try them.
// Windows: Edge under ProgramFiles(x86), ProgramFiles, LOCALAPPDATA, then Chrome
// under ProgramFiles, ProgramFiles(x86), LOCALAPPDATA (a row is skipped when its
// variable is empty or the file is missing). POSIX: chromium, chromium-browser,
// google-chrome, microsoft-edge found on PATH.
[[nodiscard]] std::vector<std::string> browserCandidates();

// Opens url in the user's default browser: rundll32 url.dll,FileProtocolHandler on
// Windows, xdg-open on POSIX.
[[nodiscard]] Result<void> openInDefaultBrowser(const std::string& url);

} // namespace velkor::platform
