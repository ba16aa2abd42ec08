#include "app/agent/agent_task.h"

#include "common/agent_task.h"
#include "common/log.h"
#include "common/run.h"
#include "platform/env.h"

namespace velkor {

void ensureAgentTask(const Context& ctx) {
    auto exe = platform::executablePath();
    if (!exe) return;
    if (auto found = runHidden(ctx, "schtasks", {"/Query", "/TN", std::string(agentTaskName)}); found && found->exitCode == 0) {
        return;
    }
    auto created = runHidden(ctx, "schtasks", agentTaskCreateArgs(*exe));
    if (!created) {
        logLine("schtasks: " + created.error().text() + " ");
    } else if (created->exitCode != 0) {
        logLine("schtasks: " + exitStatus(ctx, created->exitCode).text() + " " + created->output);
    }
}

} // namespace velkor
