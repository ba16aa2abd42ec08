/*
 * Builds the schtasks arguments as separate items; the action carries its own quotes, so that an
 * executable path with spaces stays one program name.
 */
#include "common/agent_task.h"

namespace velkor {

std::string agentTaskCommand(std::string_view exe) {
    std::string command = "\"";
    command += exe;
    command += "\" --agent";
    return command;
}

std::vector<std::string> agentTaskCreateArgs(std::string_view exe) {
    return {"/Create", "/F",      "/TN", std::string(agentTaskName), "/SC", "HOURLY", "/RU",
            "SYSTEM",  "/RL",     "HIGHEST", "/TR",                 agentTaskCommand(exe)};
}

} // namespace velkor
