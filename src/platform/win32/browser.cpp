#include "platform/browser.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace velkor::platform {

std::vector<std::string> browserCandidates() {
    constexpr const char* edge = R"(Microsoft\Edge\Application\msedge.exe)";
    constexpr const char* chrome = R"(Google\Chrome\Application\chrome.exe)";
    const std::pair<const char*, const char*> rows[] = {
        {"ProgramFiles(x86)", edge}, {"ProgramFiles", edge},      {"LOCALAPPDATA", edge},
        {"ProgramFiles", chrome},    {"ProgramFiles(x86)", chrome}, {"LOCALAPPDATA", chrome},
    };
    std::vector<std::string> found;
    for (const auto& [variable, below] : rows) {
        const auto base = getEnvOr(variable, "");
        if (base.empty()) continue;
        if (auto path = joinPath(base, below); fileSize(path)) found.push_back(path);
    }
    return found;
}

Result<void> openInDefaultBrowser(const std::string& url) {
    auto rundll32 = findExecutable("rundll32");
    if (!rundll32) return fail(rundll32.error());
    return startChild(ChildSpec{.program = *rundll32, .args = {"url.dll,FileProtocolHandler", url}});
}

} // namespace velkor::platform
