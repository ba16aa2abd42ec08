#include "app/scripts/engine/script_machine.h"

#include <cstdio>
#include <filesystem>

#include "platform/fs.h"
#include "platform/process.h"

namespace velkor::test {
namespace {

// Single-quoted for sh: a quote inside ends the quoting, is escaped and resumes it.
std::string shellQuoted(std::string_view text) {
    // The text it's comes out as 'it'\''s', which sh reads back as one word.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string pssc() { return platform::joinPath(VELKOR_STANDINS_DIR, "standins.pssc"); }

} // namespace

// The dotnet folder goes last on PATH, so a fake tool of the same name is still found first. "$@"
// hands over each argument whole, empty ones included, and exec makes pwsh's exit code the shim's
// own.
void installPowerShell(const std::string& folder) {
    // pwsh, a .NET global tool, starts "dotnet" through PATH, which the tests
    // narrow to the fake tools' folder; the product's scripts look nothing up on it.
    const std::string shim = "#!/bin/sh\n"
                             "PATH=\"$PATH:\"" + shellQuoted(VELKOR_DOTNET_DIR) + "\n"
                             "export PATH\n"
                             "exec " + shellQuoted(VELKOR_PWSH) + " -ConfigurationFile " + shellQuoted(pssc()) + " \"$@\"\n";
    const auto path = platform::joinPath(folder, "powershell.exe");
    ASSERT_TRUE(platform::writeFile(path, shim));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

EngineRun runEngine(const std::vector<std::string>& args) {
    ScopedEnv path("PATH", (std::string(VELKOR_DOTNET_DIR) + ":/usr/bin:/bin").c_str());
    platform::ChildSpec child{.program = VELKOR_PWSH, .args = args, .separateErrors = true};
    auto exit = platform::runChild(Context::background(), child);
    // An exit code of -1 means pwsh did not run to an exit code; errors then holds the reason.
    if (!exit) return {.exitCode = -1, .errors = exit.error().text()};
    return {.exitCode = static_cast<int>(exit->exitCode), .output = exit->output, .errors = exit->errors};
}

// The three paths are declared before the ScopedEnv members, so they are built by the time c_str()
// is taken from them.
StandIns::StandIns(const TempDir& root)
    : log_(root.file("standins.log")), scenario_(root.file("scenario.json")), registry_(root.file("registry.json")),
      modules_("PSModulePath", VELKOR_STANDINS_DIR), logEnv_("VELKOR_STANDIN_LOG", log_.c_str()),
      scenarioEnv_("VELKOR_STANDIN_SCENARIO", scenario_.c_str()),
      registryEnv_("VELKOR_STANDIN_REGISTRY", registry_.c_str()) {}

void StandIns::scenario(std::string_view json) const { ASSERT_TRUE(platform::writeFile(scenario_, json)); }

void StandIns::registry(std::string_view json) const { ASSERT_TRUE(platform::writeFile(registry_, json)); }

Calls StandIns::calls() const { return readCallLog(log_); }

// The result is ignored: with no log yet there is nothing to clear.
void StandIns::clearCalls() const { std::remove(log_.c_str()); }

// A missing file reads as an empty object. Unparsable text becomes a plain string, so a comparison
// with the expected object fails and shows why.
json::Value StandIns::registryNow() const {
    auto value = json::parse(platform::readFile(registry_).value_or("{}"));
    return value ? *value : json::Value("<unreadable registry>");
}

void ScriptMachine::SetUp() {
    installPowerShell(tools.path());
    const auto system32 = platform::joinPath(root.file("Windows"), "System32");
    ASSERT_TRUE(platform::createDirectories(system32));
    copyFile(fakeToolPath(), platform::joinPath(system32, "pnputil.exe"));
}

// The first element of a call is the program: {"pnputil", "a", "b"} gives {"a", "b"} for
// "pnputil", and calls of other tools are left out.
Calls ScriptMachine::callsOf(const std::string& tool) const {
    Calls out;
    for (const auto& call : tools.calls()) {
        if (call.at(0) == tool) out.emplace_back(call.begin() + 1, call.end());
    }
    return out;
}

} // namespace velkor::test
