/*
 * Runs the installation inside the test process on a machine made of folders, with fake tools that
 * record how they were called. Each scenario prepares the configuration or the tools' exit codes,
 * installs, then compares what is left: the program, the whole text of config.json, the script
 * file and the ordered calls. The machine is built once per test, so tests that loop over cases
 * must clear the configuration, and where calls matter the call log, themselves. The last two
 * tests need no machine and check the agent's command line and the embedded registration script.
 */
#include "setup/install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "common/agent_task.h"
#include "platform/fs.h"
#include "setup/machine.h"
#include "setup_files.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using test::Calls;

// An exact multiple of 1,024, so the expected size does not depend on rounding.
const std::string appBytes = "MZ" + std::string(3070, '\x90'); // 3,072 bytes: -SizeKB 3
// The escape \xBF ends at "p" because that is no hex digit; a script text starting with a to f
// would be swallowed into it.
const std::string scriptBytes = "\xEF\xBB\xBFparam($Exe)\n";

class Install : public test::MachineInFolder {
protected:
    std::string config = platform::joinPath(data, "config.json");

    // Passes no signer list; the test of allowed signers calls install itself.
    Result<void> runInstall(std::string_view url, std::string_view key) {
        return install(Context::background(), url, key, SetupPayload{appBytes, scriptBytes});
    }

    // Creates the folder first, since no installation may have run yet. A failed ASSERT leaves
    // only this helper, and the calling test goes on.
    void writeConfig(const std::string& text) {
        ASSERT_TRUE(platform::createDirectories(data));
        ASSERT_TRUE(platform::writeFile(config, text));
    }

    // The marker tells an absent file from an empty one, which would give "".
    [[nodiscard]] std::string configText() const { return platform::readFile(config).value_or("<missing>"); }

    // Looks for the creation alone, not the later "/Run". The size check protects call[1], as a
    // tool started without arguments is recorded as a single entry.
    [[nodiscard]] bool createdTask() const {
        for (const auto& call : tools.calls()) {
            if (call.size() > 1 && call[0] == "schtasks" && call[1] == "/Create") return true;
        }
        return false;
    }

    // 3,072 / 1,024 gives "-SizeKB 3". The list has eight calls, and ten with the task's creation
    // and first run.
    [[nodiscard]] Calls expectedCalls(bool withTask) const { return installCalls(appBytes.size() / 1024, withTask); }
};

TEST_F(Install, NothingHappensWithoutWhatTheSetupCarries) {
    for (const SetupPayload& broken : {SetupPayload{"", scriptBytes}, SetupPayload{appBytes, ""}}) {
        auto result = install(Context::background(), "https://s", "k", broken);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "this setup file carries no application or no registration script");
    }
    // Even taskkill, the first call of a complete installation, is absent: the payload is checked
    // before anything on the machine is touched.
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(exe));
}

TEST_F(Install, FreshMachineWithServer) {
    ASSERT_TRUE(runInstall("https://support.example/api", "k1"));
    EXPECT_EQ(platform::readFile(exe).value_or(""), appBytes);
    EXPECT_FALSE(platform::fileSize(exe + ".new").has_value()) << "the staging file is gone";
    // The text is compared exactly: keys in alphabetical order, two spaces of indent, an empty
    // token and no line end after the brace.
    EXPECT_EQ(configText(), "{\n"
                            "  \"enrollKey\": \"k1\",\n"
                            "  \"machineToken\": \"\",\n"
                            "  \"serverUrl\": \"https://support.example/api\"\n"
                            "}");
    EXPECT_EQ(tools.calls(), expectedCalls(true));
    EXPECT_FALSE(platform::fileSize(script).has_value()) << "the script file is deleted";
}

TEST_F(Install, RerunKeepsOrResetsTheMachineToken) {
    // "x" stands for a setting the setup does not know; it has to survive each rewrite.
    const std::string enrolled = R"({"enrollKey":"k1","machineId":"m1","machineToken":"t1","serverUrl":"https://s","x":"y"})";
    const struct {
        const char* name;
        std::string before;
        const char* url;
        const char* key;
        std::string after;
        bool task;
    } cases[] = {
        {"same server and key", enrolled, "https://s", "k1",
         "{\n  \"enrollKey\": \"k1\",\n  \"machineId\": \"m1\",\n  \"machineToken\": \"t1\",\n  \"serverUrl\": \"https://s\",\n"
         "  \"x\": \"y\"\n}",
         true},
        {"another key", enrolled, "https://s", "k2",
         "{\n  \"enrollKey\": \"k2\",\n  \"machineId\": \"m1\",\n  \"machineToken\": \"\",\n  \"serverUrl\": \"https://s\",\n"
         "  \"x\": \"y\"\n}",
         true},
        {"another server, no key", enrolled, "https://t", "",
         "{\n  \"enrollKey\": \"k1\",\n  \"machineId\": \"m1\",\n  \"machineToken\": \"\",\n  \"serverUrl\": \"https://t\",\n"
         "  \"x\": \"y\"\n}",
         true},
        {"no server over a configured machine", enrolled, "", "ignored",
         "{\n  \"enrollKey\": \"k1\",\n  \"machineId\": \"m1\",\n  \"machineToken\": \"t1\",\n  \"serverUrl\": \"https://s\",\n"
         "  \"x\": \"y\"\n}",
         true},
        {"no server on a fresh machine", "", "", "k", "{}", false},
        {"invalid existing file", "{\"serverUrl\": ", "https://s", "k",
         "{\n  \"enrollKey\": \"k\",\n  \"machineToken\": \"\",\n  \"serverUrl\": \"https://s\"\n}", true},
    };
    for (const auto& c : cases) {
        if (!c.before.empty()) writeConfig(c.before);
        ASSERT_TRUE(runInstall(c.url, c.key)) << c.name;
        EXPECT_EQ(configText(), c.after) << c.name;
        EXPECT_EQ(createdTask(), c.task) << c.name;
        // A case with an empty before writes no file, so the previous case's settings would
        // otherwise leak into it.
        std::filesystem::remove(std::filesystem::path(std::u8string(config.begin(), config.end())));
        // createdTask reads the whole log; without emptying it, the case expecting no task would
        // find the one created earlier.
        ASSERT_TRUE(platform::writeFile(platform::joinPath(tools.path(), "calls.log"), ""));
    }
}

// The trailer's allowed publishers: set by a setup that carries a list, kept by
// one that does not, replaced by another list; nothing else of the file changes.
TEST_F(Install, AllowedSignersComeOnlyFromTheTrailer) {
    // Mixed case on purpose: the expected file holds the thumbprint exactly as given.
    const std::string thumb = "0123456789ABCDEF0123456789abcdef01234567";
    const std::string listed = R"({"allowedSigners":["CN=Old, O=Old"],"enrollKey":"k1","machineId":"m1",)"
                               R"("machineToken":"t1","serverUrl":"https://s","x":7})";
    const struct {
        const char* name;
        std::string before;
        SignerList signers;
        std::string after;
    } cases[] = {
        {"fresh machine with a list", "", {thumb, "CN=Vendor, O=Vendor & Sons, C=IL"},
         "{\n  \"allowedSigners\": [\n    \"" + thumb + "\",\n    \"CN=Vendor, O=Vendor \\u0026 Sons, C=IL\"\n  ],\n"
         "  \"enrollKey\": \"k1\",\n  \"machineToken\": \"\",\n  \"serverUrl\": \"https://s\"\n}"},
        {"no list keeps the stored one", listed, {},
         "{\n  \"allowedSigners\": [\n    \"CN=Old, O=Old\"\n  ],\n  \"enrollKey\": \"k1\",\n  \"machineId\": \"m1\",\n"
         "  \"machineToken\": \"t1\",\n  \"serverUrl\": \"https://s\",\n  \"x\": 7\n}"},
        {"another list replaces it, the token stays", listed, {"CN=New"},
         "{\n  \"allowedSigners\": [\n    \"CN=New\"\n  ],\n  \"enrollKey\": \"k1\",\n  \"machineId\": \"m1\",\n"
         "  \"machineToken\": \"t1\",\n  \"serverUrl\": \"https://s\",\n  \"x\": 7\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that does not exist is no error, so the first pass is fine. It has to
        // come before writeConfig, or it would delete the case's own file.
        std::filesystem::remove(std::filesystem::path(std::u8string(config.begin(), config.end())));
        if (!c.before.empty()) writeConfig(c.before);
        ASSERT_TRUE(install(Context::background(), "https://s", "k1", SetupPayload{appBytes, scriptBytes}, c.signers));
        EXPECT_EQ(configText(), c.after);
        // Encodes the list as the application decodes it and compares that with the stored entry,
        // so order and the escaped "&" must survive the round trip.
        EXPECT_EQ(json::encode(decodeConfig(configText()).AllowedSigners), decodeConfigMap(configText()).at("allowedSigners"))
            << "the application reads what the setup wrote";
    }
}

TEST_F(Install, RegistrationFailureStopsBeforeTheTask) {
    test::ScopedEnv out("FAKE_POWERSHELL_OUTPUT", "New-ItemProperty : Access denied\r\n");
    test::ScopedEnv code("FAKE_POWERSHELL_EXIT", "1");
    auto result = runInstall("https://s", "k");
    ASSERT_FALSE(result);
    // The tool's output ends in a line break, and the error text does not: it is trimmed before
    // being joined to the exit status.
    EXPECT_EQ(result.error().text(), "powershell.exe: exit status 1 New-ItemProperty : Access denied");
    EXPECT_FALSE(createdTask());
    EXPECT_FALSE(platform::fileSize(script).has_value()) << "the script file is deleted on failure too";
    EXPECT_EQ(platform::readFile(exe).value_or(""), appBytes) << "earlier steps stay done";
}

TEST_F(Install, UnwritableInstallationFolderAbortsEarly) {
    // A plain file already holds the folder's name, so the folder cannot be created.
    ASSERT_TRUE(platform::writeFile(root.file("Program Files"), "a file where the folder should be"));
    auto result = runInstall("https://s", "k");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find(root.file("Program Files")), std::string::npos) << result.error().text();
    // Running programs are ended before the program file is written; the access rights and the
    // configuration come after it, so neither is reached.
    EXPECT_EQ(tools.calls(), (Calls{{"taskkill", "/F", "/IM", "VelkorDrivers.exe"}}));
    EXPECT_EQ(configText(), "<missing>");
}

TEST_F(Install, ToolFailuresThatDoNotMatterAreIgnored) {
    // Both tools fail on every call, yet the complete list is still expected: neither exit code
    // stops or shortens the installation.
    test::ScopedEnv taskkill("FAKE_TASKKILL_EXIT", "128");
    test::ScopedEnv icacls("FAKE_ICACLS_EXIT", "5");
    ASSERT_TRUE(runInstall("https://s", "k"));
    EXPECT_EQ(tools.calls(), expectedCalls(true));
}

TEST(AgentTask, CommandQuotesTheInstalledExecutable) {
    // The path contains spaces; unquoted, the command would break apart after "C:\Program".
    EXPECT_EQ(agentTaskCommand(R"(C:\Program Files\Velkor Drivers\VelkorDrivers.exe)"),
              R"("C:\Program Files\Velkor Drivers\VelkorDrivers.exe" --agent)");
}

TEST(RegistrationScript, CarriedAsUtf8WithByteOrderMarkAndLineFeeds) {
    const auto script = setup_files::find("register.ps1");
    ASSERT_TRUE(script.has_value());
    // Windows PowerShell reads a script without this mark in the system's code page, which would
    // garble the Hebrew names searched for below.
    EXPECT_TRUE(script->starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(script->find('\r'), std::string_view::npos);
    // The parameter names must match the "-Exe", "-Version" and "-SizeKB" that the installation
    // passes; the rest are the values shown in the list of installed programs and the shortcut.
    for (const char* needle : {"[Parameter(Mandatory = $true)][string]$Exe", "[Parameter(Mandatory = $true)][string]$Version",
                               "[int]$SizeKB = 0", "$ErrorActionPreference = 'Stop'", "'WScript.Shell'",
                               R"(HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VelkorDrivers)",
                               "'ולקור דרייברים'", "'עדכון דרייברים מאובטח - ולקור טכנולוגיה'", "'ולקור טכנולוגיה'",
                               R"('"' + $Exe + '" --uninstall')", "-PropertyType DWord", "EstimatedSize = $SizeKB"}) {
        EXPECT_NE(script->find(needle), std::string_view::npos) << needle;
    }
    EXPECT_EQ(script->find("@VELKOR_"), std::string_view::npos) << "every build setting was filled in";
}

} // namespace
} // namespace velkor
