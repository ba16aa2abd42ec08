/*
 * Looks programs up with findExecutable, to list installed browsers or to hand a URL to xdg-open
 * as a child process.
 */
#include "platform/browser.h"

namespace velkor::platform {

std::vector<std::string> browserCandidates() {
    std::vector<std::string> found;
    // Names not found are skipped, so the result keeps this order and may be empty.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"}) {
        if (auto path = findExecutable(name)) found.push_back(*path);
    }
    return found;
}

Result<void> openInDefaultBrowser(const std::string& url) {
    auto opener = findExecutable("xdg-open");
    if (!opener) return fail(opener.error());
    return startChild(ChildSpec{.program = *opener, .args = {url}});
}

} // namespace velkor::platform
