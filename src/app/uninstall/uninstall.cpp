#include "app/uninstall/uninstall.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/update/guard.h"
#include "common/agent_task.h"
#include "common/datadir.h"
#include "common/installation.h"
#include "common/log.h"
#include "common/product.h"
#include "common/run.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/remove_tree.h"
#include "platform/shell.h"

namespace velkor {
namespace {

constexpr std::string_view question = "להסיר את ולקור דרייברים מהמחשב?";
constexpr std::string_view removed = "ולקור דרייברים הוסרה מהמחשב.";

bool confirmed() {
    return platform::showMessageBox(appTitle, question, platform::mbYesNo | platform::mbIconQuestion) == platform::idYes;
}

// A task or an entry that is already gone makes the tool fail; that is fine.
void runIgnoringFailure(std::string_view tool, const std::vector<std::string>& args) {
    (void)runHidden(Context::background(), tool, args);
}

// Waits about two seconds (three echo requests, one second apart), then
// deletes the folder quietly.
std::string removalCommandLine(std::string_view dir) {
    std::string line = "cmd.exe /c ping 127.0.0.1 -n 3 >nul & rmdir /s /q ";
    line += '"';
    line += dir;
    line += '"';
    return line;
}

void removeInstallationLater(std::string_view exeDir) {
    auto removal = delayedRemovalFor(exeDir);
    if (!removal) return;
    // The log is closed by now; only the POSIX stand-in has a reader here.
    if (auto started = platform::startWindowsCommand(*removal); !started) {
        std::fprintf(stderr, "%s\n", started.error().text().c_str());
    }
}

} // namespace

std::optional<platform::ChildSpec> delayedRemovalFor(std::string_view exeDir) {
    if (!platform::equalPathsIgnoringCase(exeDir, installDir())) return std::nullopt;
    // Unset or empty alike: an empty value would name "\System32\cmd.exe" on the
    // current drive, a path any user may create and this process would run elevated.
    const auto systemRoot = platform::getEnv("SystemRoot").value_or("");
    if (systemRoot.empty()) return std::nullopt;
    platform::ChildSpec interpreter{.program = platform::joinPath(platform::joinPath(systemRoot, "System32"), "cmd.exe")};
    platform::detachRaw(interpreter, removalCommandLine(exeDir));
    return interpreter;
}

void runUninstall() {
    if (!confirmed()) return;
    const auto exe = platform::executablePath();
    runIgnoringFailure("schtasks", {"/Delete", "/F", "/TN", std::string(agentTaskName)});
    runIgnoringFailure("schtasks", {"/Delete", "/F", "/TN", std::string(guardTaskName)}); // there while an update is on trial
    runIgnoringFailure("reg", {"delete", std::string(uninstallKey), "/f"});
    for (const auto& shortcut : shortcutPaths()) (void)platform::removeFile(shortcut);
    closeLog(); // it lives in the data folder
    (void)platform::removeTree(dataDirFor(platform::getEnvOr("ProgramData", "")));
    (void)platform::showMessageBox(appTitle, removed, platform::mbIconInformation);
    if (exe) removeInstallationLater(platform::parentDir(*exe));
}

} // namespace velkor
