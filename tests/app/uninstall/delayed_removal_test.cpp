// Which folder the uninstall has removed after it has ended, and how.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/uninstall/uninstall.h"
#include "base/text.h"
#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// The expected line is spelled out here, so a change to the wait, the redirection or the quoting
// fails the tests. Three pings go out about a second apart, which gives the program roughly two
// seconds to end before rmdir runs. The quotes matter because the folder's path holds spaces.
std::string removalLine(const std::string& dir) {
    return "cmd.exe /c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"" + dir + "\"";
}

class DelayedRemoval : public testing::Test {
protected:
    // Keep root first: the two members below are initialised from root.file().
    test::TempDir root;
    test::ScopedEnv programFiles{"ProgramFiles", root.file("Program Files").c_str()};
    std::string appDir = platform::joinPath(root.file("Program Files"), "Velkor Drivers");
};

// Nothing is started here. The test looks at the command that delayedRemovalFor describes, so it
// runs on POSIX as well and needs no folder on disk.
TEST_F(DelayedRemoval, OnlyTheInstallationFolderAndOnlyWithSystemRoot) {
    struct Case {
        const char* name;
        std::string exeDir;
        const char* systemRoot; // nullptr: unset
        bool removed;
    };
    // A folder must match as a whole, whatever its letter case. The folder above is the costly
    // mistake: a comparison by prefix could let rmdir /s take the whole of Program Files.
    const Case cases[] = {
        {"installed", appDir, R"(C:\Windows)", true},
        {"installed, in other letter case", toUpper(appDir), R"(C:\Windows)", true},
        {"a copy in another folder", root.file("Downloads"), R"(C:\Windows)", false},
        {"a copy in the folder above", root.file("Program Files"), R"(C:\Windows)", false},
        {"SystemRoot unset", appDir, nullptr, false},
        {"SystemRoot empty", appDir, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv systemRoot("SystemRoot", c.systemRoot);
        const auto removal = delayedRemovalFor(c.exeDir);
        // An ASSERT, since the checks below dereference removal. The first wrong case therefore
        // ends the whole test.
        ASSERT_EQ(removal.has_value(), c.removed);
        // An empty result that gets here was the expected one, as in the last four cases.
        if (!removal) continue;
#ifdef _WIN32
        EXPECT_EQ(removal->program, R"(C:\Windows\System32\cmd.exe)");
#else
        EXPECT_EQ(removal->program, R"(C:\Windows/System32/cmd.exe)");
#endif
        // Matching ignores case, but the path is passed on unchanged: the upper-case folder must
        // come back in upper case. The line starts with a bare cmd.exe although program holds the
        // full path.
        EXPECT_EQ(platform::commandLineFor(*removal), removalLine(c.exeDir)) << "the folder as the program found it";
        const auto flags = platform::launchFlagsFor(*removal);
        // 0x08000000 | 0x00000008, written as a number because the Windows headers are not there
        // on POSIX.
        EXPECT_EQ(flags.creation, 0x08000008u) << "CREATE_NO_WINDOW | DETACHED_PROCESS";
        // Windows reads showWindow only when this is set; without it the 0 below would have no
        // effect.
        EXPECT_TRUE(flags.useShowWindow);
        EXPECT_EQ(flags.showWindow, 0) << "SW_HIDE";
    }
}

#ifdef _WIN32
// The interpreter is a fake here (SystemRoot points at it), so the line it was
// started with can be read back exactly as it arrived.
TEST_F(DelayedRemoval, TheInterpreterGetsTheCommandLineVerbatim) {
    const auto system32 = platform::joinPath(root.file("Windows"), "System32");
    ASSERT_TRUE(platform::createDirectories(system32));
    test::copyFile(test::fakeToolPath(), platform::joinPath(system32, "cmd.exe"));
    const auto received = root.file("command-line.log");
    test::ScopedEnv log("FAKE_TOOL_COMMAND_LINE_LOG", received.c_str());
    test::ScopedEnv systemRoot("SystemRoot", root.file("Windows").c_str());

    const auto removal = delayedRemovalFor(appDir);
    ASSERT_TRUE(removal);
    // Success here means no more than that the process was started; what it received is known once
    // the log has been written.
    ASSERT_TRUE(platform::startWindowsCommand(*removal));
    // Started detached and not waited for: its line shows up when it has run.
    for (auto waited = 0ms; waited < 60s && !platform::fileSize(received).value_or(0); waited += 50ms) {
        // At most 1200 rounds of 50 ms. A log that is missing or still empty counts as size 0, so
        // the loop goes on until something has been written.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(platform::readFile(received).value_or("<not started>"), removalLine(appDir) + "\n");
}
#else
// delayedRemovalFor gives a command on POSIX too; it is startWindowsCommand that declines, and its
// error carries the full line so that a person can see what was left undone.
TEST_F(DelayedRemoval, POSIXSaysThatOnlyWindowsCanRemoveTheFolderLater) {
    test::ScopedEnv systemRoot("SystemRoot", "/windows");
    const auto removal = delayedRemovalFor(appDir);
    ASSERT_TRUE(removal);
    const auto started = platform::startWindowsCommand(*removal);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "only Windows has the command interpreter for this; not run: " + removalLine(appDir));
}
#endif

} // namespace
} // namespace velkor
