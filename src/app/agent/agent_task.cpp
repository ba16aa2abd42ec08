#include "app/agent/agent_task.h"

#include "common/agent_task.h"
#include "common/installation.h"
#include "common/log.h"
#include "common/run.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace velkor {
namespace {

// The task runs as SYSTEM: only the installed executable, in a folder that only
// administrators can change, may be its action. A copy started from Downloads
// would hand SYSTEM a file the user can replace.
bool runsInstalled(const std::string& exe) { return platform::equalPathsIgnoringCase(exe, installedExe()); }

} // namespace

void ensureAgentTask(const Context& ctx) {
    if (auto exe = platform::executablePath()) ensureAgentTaskFor(ctx, *exe);
}

void ensureAgentTaskFor(const Context& ctx, const std::string& exe) {
    if (!runsInstalled(exe)) {
        logLine("schtasks: no agent task for " + exe + ": only the installed " + installedExe() + " may run as SYSTEM");
        return;
    }
    if (auto found = runHidden(ctx, "schtasks", {"/Query", "/TN", std::string(agentTaskName)}); found && found->exitCode == 0) {
        return;
    }
    auto created = runHidden(ctx, "schtasks", agentTaskCreateArgs(installedExe()));
    if (!created) {
        logLine("schtasks: " + created.error().text() + " ");
    } else if (created->exitCode != 0) {
        logLine("schtasks: " + exitStatus(ctx, created->exitCode).text() + " " + created->output);
    }
}

} // namespace velkor
