// The setup's registration script, in its configured form, run by the setup's
// own installation on the real engine.

#include <gtest/gtest.h>

#include "app/scripts/engine/script_machine.h"
#include "common/product.h"
#include "setup/install.h"
#include "setup/machine.h"
#include "setup_files.h"

namespace velkor {
namespace {

using test::Calls;

const std::string appBytes = "MZ" + std::string(5118, '\x90'); // 5,120 bytes: -SizeKB 5

class RegisterScript : public test::MachineInFolder {
protected:
    test::ScopedEnv publicEnv{"PUBLIC", root.file("Public").c_str()};
    test::StandIns standIns{root};

    void SetUp() override {
        test::MachineInFolder::SetUp();
        test::installPowerShell(tools.path());
    }

    Result<void> runSetup() {
        const auto script = setup_files::find("register.ps1");
        if (!script) return fail("no registration script carried");
        return install(Context::background(), "", "", SetupPayload{appBytes, *script});
    }
};

TEST_F(RegisterScript, ShortcutsAndTheUninstallEntry) {
    ASSERT_TRUE(runSetup());
    const std::string title = "ולקור דרייברים";
    const Calls shortcuts = {
        {"New-Object", "-ComObject", "WScript.Shell"},
        {"IWshShell.CreateShortcut", root.file("Public") + "/Desktop/" + title + ".lnk"},
        {"IWshShortcut.Save", root.file("Public") + "/Desktop/" + title + ".lnk", exe, appDir, exe + ",0",
         "עדכון דרייברים מאובטח - ולקור טכנולוגיה"},
        {"IWshShell.CreateShortcut", root.file("ProgramData") + "/Microsoft/Windows/Start Menu/Programs/" + title + ".lnk"},
        {"IWshShortcut.Save", root.file("ProgramData") + "/Microsoft/Windows/Start Menu/Programs/" + title + ".lnk", exe,
         appDir, exe + ",0", "עדכון דרייברים מאובטח - ולקור טכנולוגיה"},
    };
    const auto calls = standIns.calls();
    ASSERT_GE(calls.size(), shortcuts.size());
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(shortcuts.size())), shortcuts);

    const auto entry = standIns.registryNow().at(R"(HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VelkorDrivers)");
    const auto text = [&](const char* name) { return entry.at(name).at("value").get<std::string>(); };
    EXPECT_EQ(text("DisplayName"), title);
    EXPECT_EQ(text("DisplayVersion"), productVersion);
    EXPECT_EQ(text("Publisher"), "ולקור טכנולוגיה");
    EXPECT_EQ(text("DisplayIcon"), exe + ",0");
    EXPECT_EQ(text("UninstallString"), "\"" + exe + "\" --uninstall");
    EXPECT_EQ(text("InstallLocation"), appDir);
    EXPECT_EQ(entry.at("EstimatedSize").at("value").get<int>(), 5);
    EXPECT_EQ(entry.at("EstimatedSize").at("type").get<std::string>(), "DWord");
    EXPECT_EQ(entry.at("NoModify").at("value").get<int>(), 1);
    EXPECT_EQ(entry.at("NoRepair").at("value").get<int>(), 1);
}

// A registration that cannot write fails the setup, saying why.
TEST_F(RegisterScript, DeniedWriteFailsTheSetupWithPowerShellsWords) {
    standIns.scenario(R"({"registryErrors": {"New-ItemProperty": "Requested registry access is not allowed."}})");
    auto installed = runSetup();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().text().starts_with("powershell.exe: exit status 1 ")) << installed.error().text();
    EXPECT_NE(installed.error().text().find("Requested registry access is not allowed."), std::string::npos)
        << installed.error().text();
}

} // namespace
} // namespace velkor
