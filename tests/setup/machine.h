#pragma once
// What the setup's tests share: a machine in a folder to install on, and the tool
// calls a whole installation makes there, in order.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor::test {

using Calls = std::vector<std::vector<std::string>>;

struct InstallPaths {
    std::string data;   // the data folder
    std::string script; // where the registration script is written
    std::string exe;    // the installed program
};

// The calls up to the registration script, then, withTask (a server is configured),
// the agent task's creation and first run.
inline Calls installCalls(const InstallPaths& at, std::uint64_t sizeKB, bool withTask) {
    const std::string content = platform::joinPath(at.data, "*");
    Calls calls = {
        {"taskkill", "/F", "/IM", "VelkorDrivers.exe"},
        {"icacls", at.data, "/setowner", "*S-1-5-32-544", "/T", "/C", "/L", "/Q"},
        {"icacls", at.data, "/reset", "/T", "/C", "/L", "/Q"},
        {"icacls", at.data, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"},
        {"icacls", content, "/setowner", "*S-1-5-32-544", "/T", "/C", "/L", "/Q"},
        {"icacls", content, "/reset", "/T", "/C", "/L", "/Q"},
        {"icacls", at.data, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"},
        {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", at.script, "-Exe", at.exe,
         "-Version", "1.0.0", "-SizeKB", std::to_string(sizeKB)},
    };
    if (withTask) {
        calls.push_back({"schtasks", "/Create", "/F", "/TN", "VelkorDrivers Agent", "/SC", "HOURLY", "/RU", "SYSTEM", "/RL",
                         "HIGHEST", "/TR", "\"" + at.exe + "\" --agent"});
        calls.push_back({"schtasks", "/Run", "/TN", "VelkorDrivers Agent"});
    }
    return calls;
}

// A machine in a folder: Program Files, ProgramData and the temporary folder point
// into it, and the Windows tools are fakes first on PATH.
class MachineInFolder : public testing::Test {
protected:
    TempDir root;
    ScopedEnv programFiles{"ProgramFiles", root.file("Program Files").c_str()};
    ScopedEnv programData{"ProgramData", root.file("ProgramData").c_str()};
    ScopedEnv tmp{"TMP", root.file("Temp").c_str()};
    ScopedEnv tmpdir{"TMPDIR", root.file("Temp").c_str()};
    FakeTools tools;
    std::string appDir = platform::joinPath(root.file("Program Files"), "Velkor Drivers");
    std::string exe = platform::joinPath(appDir, "VelkorDrivers.exe");
    std::string data = platform::joinPath(root.file("ProgramData"), "VelkorDrivers");
    std::string script = platform::joinPath(root.file("Temp"), "VelkorDriversSetup.ps1");

    void SetUp() override {
        for (const char* tool : {"taskkill", "icacls", "schtasks"}) tools.install(tool);
        tools.installFile("powershell.exe");
        ASSERT_TRUE(platform::createDirectories(root.file("Temp")));
    }

    [[nodiscard]] Calls installCalls(std::uint64_t sizeKB, bool withTask) const {
        return test::installCalls({.data = data, .script = script, .exe = exe}, sizeKB, withTask);
    }
};

} // namespace velkor::test
