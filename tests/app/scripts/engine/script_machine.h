#pragma once
// A Windows machine for the carried scripts, on the real PowerShell engine.
//
// "powershell.exe", first on PATH, is a shell script that runs pwsh with the
// stand-ins' session configuration (-ConfigurationFile) ahead of the product's own
// arguments, which it passes on untouched: the script runs through -File with the
// binding a user's machine gives it, and what it prints goes to the product's own
// parsers. What only Windows has is a stand-in that records each request (see
// tests/app/scripts/standins/VelkorStandIns): CIM and WMI, the registry, System
// Restore, the Windows Update and shell COM objects, signatures. pnputil is the
// fake tool at %SystemRoot%\System32, and a vendor installer is the fake tool too.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor::test {

using Calls = std::vector<std::vector<std::string>>;

// Writes the powershell.exe that runs the real engine into folder.
void installPowerShell(const std::string& folder);

// Runs pwsh itself (no stand-ins) with args; its exit code and output.
struct EngineRun {
    int exitCode = -1;
    std::string output;
    std::string errors;
};
EngineRun runEngine(const std::vector<std::string>& args);

// The stand-ins' environment for the scripts started while it lives: where they
// are found, their call log, the scenario they answer from and the registry.
class StandIns {
public:
    explicit StandIns(const TempDir& root);

    // The scenario, a JSON object (see the stand-ins' files for its members).
    void scenario(std::string_view json) const;
    // The registry's content, a JSON object of keys.
    void registry(std::string_view json) const;
    // Each request so far: the command or "Interface.Member", then its arguments.
    [[nodiscard]] Calls calls() const;
    void clearCalls() const;
    // The registry as the scripts left it.
    [[nodiscard]] json::Value registryNow() const;

private:
    std::string log_;
    std::string scenario_;
    std::string registry_;
    ScopedEnv modules_;
    ScopedEnv logEnv_;
    ScopedEnv scenarioEnv_;
    ScopedEnv registryEnv_;
};

// A machine in a folder: the data folder, the Windows folder with pnputil, the
// system drive and the computer's name, the engine as powershell.exe and the
// stand-ins.
class ScriptMachine : public testing::Test {
protected:
    TempDir root;
    ScopedEnv programData{"ProgramData", root.file("ProgramData").c_str()};
    ScopedEnv systemRoot{"SystemRoot", root.file("Windows").c_str()};
    ScopedEnv systemDrive{"SystemDrive", "C:"};
    ScopedEnv computerName{"COMPUTERNAME", "DESK-7"};
    FakeTools tools;
    StandIns standIns{root};

    void SetUp() override;

    // The calls of one fake program (pnputil, an installer), its arguments only.
    [[nodiscard]] Calls callsOf(const std::string& tool) const;
};

} // namespace velkor::test
