#include "app/ui/window.h"

#include "common/datadir.h"
#include "platform/browser.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace velkor {

std::vector<std::string> windowArguments(const std::string& address) {
    return {"--app=" + address,
            "--user-data-dir=" + platform::joinPath(dataDir(), "window"),
            "--window-size=1320,860",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-features=Translate"};
}

void openAppWindow(const std::string& address) {
    for (const auto& browser : platform::browserCandidates()) {
        if (platform::startChild(platform::ChildSpec{.program = browser, .args = windowArguments(address)})) return;
    }
    (void)platform::openInDefaultBrowser(address); // the last resort; nothing else to try
}

} // namespace velkor
