// The real VelkorDrivers.exe --uninstall under Wine, after the real setup has
// installed it, with its real message boxes answered by key presses on a
// virtual display (answer_boxes.sh). The Windows tools are fakes first on PATH;
// the installation folder is the prefix's own C:\Program Files\Velkor Drivers,
// since Wine resets ProgramFiles and SystemRoot in every process, and it is
// removed by Wine's own cmd.exe.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "setup/trailer.h"
#include "support/boxes.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

class UninstallUnderWine : public testing::Test {
protected:
    test::TempDir root;
    test::ScopedEnv programData{"ProgramData", root.file("ProgramData").c_str()};
    test::ScopedEnv publicFolder{"PUBLIC", root.file("Public").c_str()};
    test::ScopedEnv tmp{"TMP", root.file("Temp").c_str()};
    test::FakeTools tools;
    std::string bin = test::dirName(test::selfPath());
    std::string appDir = R"(C:\Program Files\Velkor Drivers)";
    std::string exe = appDir + R"(\VelkorDrivers.exe)";
    Calls removalCalls = {
        {"schtasks", "/Delete", "/F", "/TN", "VelkorDrivers Agent"},
        {"schtasks", "/Delete", "/F", "/TN", "VelkorDrivers Guard"},
        {"reg", "delete", R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VelkorDrivers)", "/f"},
    };

    void SetUp() override {
        ASSERT_FALSE(test::boxAnswers().empty()) << "run through answer_boxes.sh, which answers the boxes";
        for (const char* tool : {"taskkill", "icacls", "schtasks", "reg"}) tools.install(tool);
        tools.installFile("powershell.exe");
        ASSERT_TRUE(platform::createDirectories(root.file("Temp")));
    }

    [[nodiscard]] std::vector<std::string> shortcuts() const {
        const auto dataRoot = platform::getEnv("ProgramData").value_or("");
        return {root.file(R"(Public\Desktop\ולקור דרייברים.lnk)"),
                dataRoot + R"(\Microsoft\Windows\Start Menu\Programs\ולקור דרייברים.lnk)"};
    }
    [[nodiscard]] std::string data() const { return platform::getEnv("ProgramData").value_or("") + R"(\VelkorDrivers)"; }

    static std::int64_t run(const std::string& program, std::vector<std::string> args) {
        return test::runToEnd(platform::ChildSpec{.program = program, .args = std::move(args)}).exitCode;
    }

    // The real setup, quiet, with a server (so the agent task is made); then
    // what its registration script would have made (PowerShell is a fake here).
    void install() {
        const auto setup = root.file("VelkorDrivers-Setup.exe");
        test::copyFile(platform::joinPath(bin, "VelkorDrivers-Setup.exe"), setup);
        ASSERT_TRUE(appendTrailer(setup, "https://support.example/api", "0123456789abcdef0123456789abcdef"));
        ASSERT_EQ(run(setup, {"/S"}), 0);
        for (const auto& shortcut : shortcuts()) {
            ASSERT_TRUE(platform::createDirectories(test::dirName(shortcut)));
            ASSERT_TRUE(platform::writeFile(shortcut, "shortcut"));
        }
        ASSERT_TRUE(platform::createDirectories(data() + R"(\ps)"));
        ASSERT_TRUE(platform::writeFile(data() + R"(\ps\scan_wu.ps1)", "script"));
        ASSERT_TRUE(test::pathExists(exe));
        clearCalls();
    }

    void clearCalls() const { ASSERT_TRUE(platform::writeFile(platform::joinPath(tools.path(), "calls.log"), "")); }

    void expectRemoved() {
        EXPECT_EQ(tools.calls(), removalCalls);
        for (const auto& shortcut : shortcuts()) EXPECT_FALSE(test::pathExists(shortcut)) << shortcut;
        EXPECT_FALSE(test::pathExists(data() + R"(\config.json)"));
        EXPECT_FALSE(test::pathExists(data() + R"(\ps)"));
    }
};

TEST_F(UninstallUnderWine, NoChangesNothing) {
    install();
    test::answerNextBox("n", "uninstall-question");
    EXPECT_EQ(run(exe, {"--uninstall"}), 0);
    EXPECT_TRUE(tools.calls().empty());
    for (const auto& shortcut : shortcuts()) EXPECT_TRUE(test::pathExists(shortcut)) << shortcut;
    EXPECT_TRUE(test::pathExists(data() + R"(\config.json)"));
    EXPECT_TRUE(test::pathExists(data() + R"(\ps\scan_wu.ps1)"));
    EXPECT_TRUE(test::pathExists(exe));
}

TEST_F(UninstallUnderWine, YesRemovesEverythingAndTheFolderAfterExitAndASecondTimeToo) {
    install();
    test::answerNextBox("y");
    test::answerNextBox("Return", "uninstall-done");
    EXPECT_EQ(run(exe, {"--uninstall"}), 0);
    expectRemoved();
    EXPECT_FALSE(test::pathExists(data()));
    EXPECT_TRUE(test::goneWithin(appDir, 60s)) << "removed by the detached cmd.exe after the program ended";

    // Only the program is back (the task and the entry are gone): the tools
    // fail, the boxes come as usual.
    ASSERT_TRUE(platform::createDirectories(appDir));
    test::copyFile(platform::joinPath(bin, "VelkorDrivers.exe"), exe);
    clearCalls();
    test::ScopedEnv schtasks("FAKE_SCHTASKS_EXIT", "1");
    test::ScopedEnv reg("FAKE_REG_EXIT", "1");
    test::answerNextBox("y");
    test::answerNextBox("Return");
    EXPECT_EQ(run(exe, {"--uninstall"}), 0);
    EXPECT_EQ(tools.calls(), removalCalls);
    EXPECT_TRUE(test::goneWithin(appDir, 60s));
}

TEST_F(UninstallUnderWine, ACopyElsewhereKeepsItsFolder) {
    install();
    const auto copy = root.file(R"(Downloads\VelkorDrivers.exe)");
    ASSERT_TRUE(platform::createDirectories(test::dirName(copy)));
    test::copyFile(exe, copy);
    test::answerNextBox("y");
    test::answerNextBox("Return");
    EXPECT_EQ(run(copy, {"--uninstall"}), 0);
    expectRemoved();
    EXPECT_TRUE(test::pathExists(exe));

    // The installed program's own uninstall, started later, removes its folder;
    // by then a removal started for the copy would have run as well.
    test::answerNextBox("y");
    test::answerNextBox("Return");
    EXPECT_EQ(run(exe, {"--uninstall"}), 0);
    EXPECT_TRUE(test::goneWithin(appDir, 60s));
    EXPECT_TRUE(test::pathExists(copy));
}

// The data folder's window profile is a host link to a folder outside it. Wine
// shows it as a reparse point but follows it when it is opened, so the removal
// leaves the link itself in place rather than delete through it.
TEST_F(UninstallUnderWine, ALinkOutOfTheDataFolderIsNeverFollowed) {
    const auto linked = platform::getEnv("VELKOR_HOST_LINK").value_or("");
    ASSERT_FALSE(linked.empty());
    test::ScopedEnv hostLink("ProgramData", linked.c_str());
    const auto link = data() + R"(\window)";
    ASSERT_TRUE(test::pathExists(link + R"(\Preferences)"));
    install();
    test::answerNextBox("y");
    test::answerNextBox("Return");
    EXPECT_EQ(run(exe, {"--uninstall"}), 0);
    expectRemoved();
    EXPECT_EQ(platform::readFile(link + R"(\Preferences)").value_or("<gone>"), "a browser profile")
        << "the folder the link points to and its file are still there";
    EXPECT_TRUE(test::goneWithin(appDir, 60s));
}

} // namespace
} // namespace velkor
