// The Win32 process layer against Windows itself: CommandLineToArgvW, the start-up
// information a hidden child receives, PATHEXT, and the elevated relaunch.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "base/winargs.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "support/arg_cases.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> splitLikeWindows(const std::string& commandLine) {
    int n = 0;
    const auto wide = utf8ToUtf16(commandLine);
    LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide.c_str()), &n);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const std::wstring_view w(argv[i]);
        out.push_back(utf16ToUtf8(std::u16string(w.begin(), w.end())));
    }
    LocalFree(argv);
    return out;
}

TEST(CommandLineToArgvW, ReturnsEachQuotedArgumentUnchanged) {
    std::vector<std::string> all{R"(C:\Program Files\Velkor Drivers\VelkorDrivers.exe)"};
    for (const auto& c : test::argCases()) {
        const auto args = splitLikeWindows("prog.exe " + quoteWindowsArg(c.arg));
        ASSERT_EQ(args.size(), 2u) << c.name;
        EXPECT_EQ(args[1], c.arg) << c.name;
        all.push_back(c.arg);
    }
    EXPECT_EQ(splitLikeWindows(joinWindowsArgs(all)), all);
}

VELKOR_CHILD(startup_info) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    std::cout << ((si.dwFlags & STARTF_USESHOWWINDOW) ? "showwindow " : "default ") << si.wShowWindow << std::flush;
    return 0;
}

TEST(HiddenChild, StartsWithShowWindowHide) {
    ChildSpec child{.program = test::selfPath(), .args = test::childArgs("startup_info")};
    hide(child);
    auto exit = runChild(Context::background(), child);
    ASSERT_TRUE(exit) << exit.error().text();
    EXPECT_EQ(exit->output, "showwindow 0");
}

TEST(Pathext, TriedInOrderAndAGivenExtensionKept) {
    test::TempDir dir;
    const auto fake = test::fakeToolPath();
    test::copyFile(fake, dir.file("tool.cmd"));
    test::copyFile(fake, dir.file("tool.exe"));
    test::ScopedEnv path("PATH", dir.path().c_str());
    {
        test::ScopedEnv pathext("PATHEXT", ".CMD;.EXE");
        EXPECT_EQ(findExecutable("tool").value_or(""), dir.file("tool.cmd"));
        EXPECT_EQ(findExecutable("tool.exe").value_or(""), dir.file("tool.exe"));
    }
    test::ScopedEnv pathext("PATHEXT", nullptr);
    EXPECT_EQ(findExecutable("tool").value_or(""), dir.file("tool.exe")) << "default PATHEXT: .com;.exe;.bat;.cmd";
}

// The elevated copy (under Wine, "runas" starts it at once) records how it was
// started in the file named by VELKOR_RECORD.
VELKOR_CHILD(record_start) {
    const auto out = getEnv("VELKOR_RECORD").value_or("");
    json::Value record = {{"args", args}, {"commandLine", utf16ToUtf8(std::u16string(
                                                               reinterpret_cast<const char16_t*>(GetCommandLineW())))}};
    return writeFileReplacing(out, json::write(record)) ? 0 : 1;
}

json::Value waitForRecord(const std::string& path) {
    for (int i = 0; i < 300; ++i) {
        if (auto text = readFile(path)) {
            if (auto v = json::parse(*text)) return *v;
        }
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

TEST(RelaunchElevated, ElevatedCopyReceivesTheArgumentsUnchanged) {
    test::TempDir dir;
    test::ScopedEnv record("VELKOR_RECORD", dir.file("record.json").c_str());
    const std::vector<std::string> args = test::childArgs("record_start", {R"(say "hi" there)", "", R"(C:\a b\)"});
    ASSERT_TRUE(relaunchElevated(args));
    const auto seen = waitForRecord(dir.file("record.json"));
    ASSERT_TRUE(seen.is_object()) << "the elevated copy did not start";
    EXPECT_EQ(seen["args"], json::Value(std::vector<std::string>(args.begin() + 1, args.end())));
}

TEST(RelaunchElevated, NoArgumentsGiveAnEmptyParameterString) {
    test::TempDir dir;
    test::ScopedEnv record("VELKOR_RECORD", dir.file("record.json").c_str());
    test::ScopedEnv child("VELKOR_TEST_CHILD", "record_start");
    ASSERT_TRUE(relaunchElevated({}));
    const auto seen = waitForRecord(dir.file("record.json"));
    ASSERT_TRUE(seen.is_object()) << "the elevated copy did not start";
    EXPECT_TRUE(seen["args"].empty());
    const auto commandLine = seen["commandLine"].get<std::string>();
    EXPECT_EQ(splitLikeWindows(commandLine).size(), 1u) << commandLine;
}

TEST(MessageBoxWithoutDisplay, ReturnsNoAnswerAtOnce) {
    if (getEnv("DISPLAY")) GTEST_SKIP() << "a display is present: the box would wait for a click";
    EXPECT_LE(showMessageBox("ולקור דרייברים", "בדיקה", mbYesNo | mbIconQuestion), 0);
}

} // namespace
} // namespace velkor::platform
