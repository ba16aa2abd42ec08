// The built VelkorDrivers run with "--uninstall" on a machine in a folder, as a
// person meets it on POSIX: each box on standard error, the answer to the
// question typed on standard input. The Windows tools are fakes first on PATH.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// args: what standard input holds, the program, its arguments. The program
// replaces this child, so its exit code and streams are the child's own.
VELKOR_CHILD(typed_answer) {
    int fds[2];
    if (::pipe(fds) != 0) return 97;
    const auto& answer = args.at(0);
    // The answer is written before anything reads it, which works because a short text fits in the
    // pipe's buffer. For the empty answer write returns 0, equal to the size, so that case passes
    // too. Closing the write end afterwards lets the program see end of input instead of waiting
    // for more.
    const bool written = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::close(fds[1]);
    // The exit codes 97, 96 and 95 tell a failed preparation from the program's own result; the
    // tests expect 0, so each of them shows up as a failure.
    if (!written || ::dup2(fds[0], STDIN_FILENO) != STDIN_FILENO) return 96;
    ::close(fds[0]);
    std::vector<char*> argv;
    // Starts at 1 because args[0] is the typed answer. args[1] is both the path to execute and the
    // program's argv[0].
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed, since a successful call does not return.
    return 95;
}

const std::string title = "[ולקור דרייברים]\n";
// No newline follows the prompt. Input comes from a pipe and is not echoed, so the next box starts
// right after "[y/n] " and the expected output is plain concatenation.
const std::string question = title + "להסיר את ולקור דרייברים מהמחשב?\n[y/n] ";
const std::string removed = title + "ולקור דרייברים הוסרה מהמחשב.\n";

// Looks at the link itself, not at its target, so a link counts as present even when what it
// points to is gone. The path goes through u8string because the shortcuts have Hebrew names in
// UTF-8.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(fs::path(std::u8string(path.begin(), path.end())), ec));
}

class UninstallProcess : public testing::Test {
protected:
    test::TempDir root;
    test::ScopedEnv programFiles{"ProgramFiles", root.file("Program Files").c_str()};
    test::ScopedEnv programData{"ProgramData", root.file("ProgramData").c_str()};
    test::ScopedEnv publicFolder{"PUBLIC", root.file("Public").c_str()};
    test::FakeTools tools;
    std::string appDir = platform::joinPath(root.file("Program Files"), "Velkor Drivers");
    std::string installed = platform::joinPath(appDir, "VelkorDrivers");
    std::string copy = platform::joinPath(root.file("Downloads"), "VelkorDrivers");
    std::string data = platform::joinPath(root.file("ProgramData"), "VelkorDrivers");
    std::string outside = root.file("profiles");
    std::vector<std::string> shortcuts = {
        root.file("Public/Desktop/ולקור דרייברים.lnk"),
        root.file("ProgramData/Microsoft/Windows/Start Menu/Programs/ולקור דרייברים.lnk"),
    };
    // Compared as a whole with the recorded calls: an extra call, a missing one or another order
    // fails.
    Calls removalCalls = {
        {"schtasks", "/Delete", "/F", "/TN", "VelkorDrivers Agent"},
        {"schtasks", "/Delete", "/F", "/TN", "VelkorDrivers Guard"},
        {"reg", "delete", R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VelkorDrivers)", "/f"},
    };

    void SetUp() override {
        // Without administrator rights the program under test would start a second, elevated copy
        // of itself, and the streams and exit code read here would not be those of the uninstall.
        if (!platform::isAdmin()) GTEST_SKIP() << "the program relaunches itself elevated: run the tests as root";
        for (const char* tool : {"schtasks", "reg"}) tools.install(tool);
        const auto built = platform::joinPath(test::dirName(test::selfPath()), "VelkorDrivers");
        // Two places for the same program: the installation folder, which qualifies for the
        // delayed removal, and a download folder, which does not. They are copied once per test,
        // not per case, because on POSIX the folder removal is not run and both files stay.
        for (const auto& at : {installed, copy}) {
            ASSERT_TRUE(platform::createDirectories(test::dirName(at)));
            test::copyFile(built, at);
        }
        ASSERT_TRUE(platform::createDirectories(outside));
        ASSERT_TRUE(platform::writeFile(platform::joinPath(outside, "Preferences"), "a browser's"));
    }

    // What the setup and the application leave: the shortcuts, and a data folder
    // whose window profile is a link to a folder elsewhere.
    void install() {
        // Called again for later cases in the same test, so it has to work both on a machine left
        // untouched and on one just uninstalled.
        for (const auto& shortcut : shortcuts) {
            ASSERT_TRUE(platform::createDirectories(test::dirName(shortcut)));
            ASSERT_TRUE(platform::writeFile(shortcut, "shortcut"));
        }
        ASSERT_TRUE(platform::createDirectories(platform::joinPath(data, "ps")));
        ASSERT_TRUE(platform::writeFile(platform::joinPath(data, "config.json"), "{}"));
        ASSERT_TRUE(platform::writeFile(platform::joinPath(data, "ps/scan_wu.ps1"), "script"));
        // create_directory_symlink throws when the name is taken. After an answer other than yes
        // the link is still there, so the second round would fail without this check.
        if (!exists(platform::joinPath(data, "window"))) fs::create_directory_symlink(outside, platform::joinPath(data, "window"));
        // Comes last, so that the log holds nothing but the calls of the uninstall that follows.
        clearCalls();
    }

    void clearCalls() { ASSERT_TRUE(platform::writeFile(platform::joinPath(tools.path(), "calls.log"), "")); }

    platform::ChildExit uninstall(const std::string& program, const std::string& typed) {
        // The test binary starts itself as the typed_answer child, which then turns into the
        // program. Standard error is kept apart so that the boxes can be compared exactly.
        platform::ChildSpec child{.program = test::selfPath(),
                                  .args = test::childArgs("typed_answer", {typed, program, "--uninstall"}),
                                  .separateErrors = true};
        return test::runToEnd(child);
    }

    void expectUntouched() {
        EXPECT_TRUE(tools.calls().empty());
        for (const auto& shortcut : shortcuts) EXPECT_TRUE(exists(shortcut)) << shortcut;
        EXPECT_TRUE(exists(platform::joinPath(data, "config.json")));
        EXPECT_TRUE(exists(platform::joinPath(data, "window")));
    }

    void expectRemoved() {
        EXPECT_EQ(tools.calls(), removalCalls);
        for (const auto& shortcut : shortcuts) EXPECT_FALSE(exists(shortcut)) << shortcut;
        // The data folder must be gone entirely, including the link in it;
        // expectOutsideAndProgramsKept checks the other side, that the link's target was not
        // emptied.
        EXPECT_FALSE(exists(data));
    }

    void expectOutsideAndProgramsKept() {
        EXPECT_EQ(platform::readFile(platform::joinPath(outside, "Preferences")).value_or("<gone>"), "a browser's");
        EXPECT_TRUE(exists(installed));
        EXPECT_TRUE(exists(copy));
    }
};

TEST_F(UninstallProcess, AnythingButYesChangesNothing) {
    // The last entry is end of input with nothing typed. "maybe" is not asked about again: the
    // expected output holds the question once.
    for (const char* typed : {"n\n", "no\n", "maybe\n", ""}) {
        SCOPED_TRACE(typed);
        install();
        const auto exit = uninstall(installed, typed);
        EXPECT_EQ(exit.exitCode, 0);
        EXPECT_EQ(exit.errors, question);
        expectUntouched();
    }
    expectOutsideAndProgramsKept();
}

TEST_F(UninstallProcess, YesRemovesEverythingButWhatALinkPointsTo) {
    const std::string notRun = "only Windows has the command interpreter for this; not run: cmd.exe /c ping 127.0.0.1 -n 3 "
                               ">nul & rmdir /s /q \"" + appDir + "\"\n";
    struct Case {
        const char* name;
        std::string program;
        const char* systemRoot;
        bool again;         // after the case before: task, entry, shortcuts and data gone
        std::string after;  // what follows the completion box on standard error
    };
    // The order matters: "a second time" relies on the uninstall of the case before it. The note
    // about the interpreter is expected only where the program runs from the installation folder
    // and SystemRoot is set; the last two cases each lack one of these.
    const Case cases[] = {
        {"installed", installed, R"(C:\Windows)", false, notRun},
        {"a second time", installed, R"(C:\Windows)", true, notRun},
        {"SystemRoot unset", installed, nullptr, false, ""},
        {"a copy in another folder", copy, R"(C:\Windows)", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.again) {
            clearCalls();
        } else {
            install();
        }
        test::ScopedEnv systemRoot("SystemRoot", c.systemRoot);
        // On the second run both tools fail as they would for a missing task or entry. The
        // uninstall must still make the same three calls and exit with 0.
        test::ScopedEnv schtasks("FAKE_SCHTASKS_EXIT", c.again ? "1" : "0");
        test::ScopedEnv schtasksSays("FAKE_SCHTASKS_STDERR", c.again ? "ERROR: The system cannot find the file specified." : "");
        test::ScopedEnv reg("FAKE_REG_EXIT", c.again ? "1" : "0");
        const auto exit = uninstall(c.program, "y\n");
        EXPECT_EQ(exit.exitCode, 0);
        // An exact match, so the error text of the fake schtasks must not reach the person. It
        // also fixes the order: the completion box first, then the attempt to start the folder's
        // removal.
        EXPECT_EQ(exit.errors, question + removed + c.after);
        expectRemoved();
        expectOutsideAndProgramsKept();
    }
}

} // namespace
} // namespace velkor
