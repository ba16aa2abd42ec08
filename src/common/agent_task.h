#pragma once
// The hourly scheduled task that runs the application as SYSTEM in agent mode,
// created by the setup and, when missing, by the application's settings save.

#include <string>
#include <string_view>
#include <vector>

namespace velkor {

inline constexpr std::string_view agentTaskName = "VelkorDrivers Agent";

// The task's action: the quoted executable path and "--agent".
[[nodiscard]] std::string agentTaskCommand(std::string_view exe);

// The schtasks arguments that create (or replace) the task for exe:
// /Create /F /TN <name> /SC HOURLY /RU SYSTEM /RL HIGHEST /TR <action>.
[[nodiscard]] std::vector<std::string> agentTaskCreateArgs(std::string_view exe);

} // namespace velkor
