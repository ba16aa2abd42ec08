#include "common/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/arg_cases.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace velkor {
namespace {

#ifdef _WIN32
constexpr std::string_view notFound = "executable file not found in %PATH%";
#else
constexpr std::string_view notFound = "executable file not found in $PATH";
#endif

VELKOR_CHILD(chatty_failure) {
#ifdef _WIN32
    // In text mode Windows would write each line feed as \r\n, and the expected text has bare line
    // feeds between the parts.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::pair<FILE*, const char*> parts[] = {
        {stdout, "\n  first on stdout\n"}, {stderr, "then stderr\n"}, {stdout, "last on stdout \r\n\t"}};
    for (auto [stream, text] : parts) {
        std::fputs(text, stream);
        // Text left in the stdout buffer could arrive after the stderr text, and the write order
        // is what the test checks.
        std::fflush(stream);
    }
    return 4;
}

class RunTool : public testing::Test {
protected:
    test::FakeTools tools;
};

TEST_F(RunTool, ExitCodeZeroIsSuccessAndArgumentsArriveIntact) {
    tools.install("schtasks");
    std::vector<std::string> args = {"/Create", "/F", "/TN", "VelkorDrivers Agent", "/TR",
                                     R"("C:\Program Files\Velkor Drivers\VelkorDrivers.exe" --agent)"};
    for (const auto& c : test::argCases()) args.push_back(c.arg);
    ASSERT_TRUE(run(Context::background(), "schtasks", args));
    // The recorded call begins with the tool's name, so it is put in front only after run() has
    // had the arguments.
    args.insert(args.begin(), "schtasks");
    EXPECT_EQ(tools.calls(), std::vector<std::vector<std::string>>{args});
}

TEST_F(RunTool, SilentFailureTextEndsWithOneSpace) {
    tools.install("taskkill");
    test::ScopedEnv exitCode("FAKE_TASKKILL_EXIT", "1");
    auto r = run(Context::background(), "taskkill", {"/F", "/IM", "VelkorDrivers.exe"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "taskkill: exit status 1 ");
    // The cause is the bare failure, without the tool's name in front or the separating space
    // behind.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->text(), "exit status 1");
}

TEST_F(RunTool, FailureCarriesTrimmedOutput) {
    tools.install("icacls");
    test::ScopedEnv out("FAKE_ICACLS_OUTPUT", "\r\n  Access is denied.\r\n");
    test::ScopedEnv code("FAKE_ICACLS_EXIT", "5");
    auto r = run(Context::background(), "icacls", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "icacls: exit status 5 Access is denied.");
}

TEST_F(RunTool, OutputInterleavesStdoutAndStderrInWriteOrder) {
    auto r = run(Context::background(), test::selfPath(), test::childArgs("chatty_failure"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), test::selfPath() + ": exit status 4 first on stdout\nthen stderr\nlast on stdout");
}

TEST_F(RunTool, HungToolEndsWithTheContext) {
    using namespace std::chrono_literals;
    tools.install("schtasks");
    // The tool sleeps ten minutes against a 300 ms deadline, so it cannot finish by itself before
    // the context ends.
    test::ScopedEnv hang("FAKE_SCHTASKS_SLEEP_MS", "600000");
    ScopedContext ctx(Context::background(), 300ms);
    auto r = run(ctx, "schtasks", {"/Query"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "schtasks: exit status 1 ");
    EXPECT_TRUE(r.error().is(errDeadlineExceeded)) << "the caller can tell a timed-out tool from a failing one";

    ScopedContext cancelled(Context::background());
    cancelled.cancel();
    auto refused = run(cancelled, "schtasks", {"/Query"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(errCanceled)) << refused.error().text();
}

TEST_F(RunTool, MissingToolIsNamed) {
    auto r = run(Context::background(), "schtasks", {"/Run"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "schtasks: exec: \"schtasks\": " + std::string(notFound) + " ");
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(RunTool, ToolInTheCurrentDirectoryIsNotRun) {
    test::TempDir cwd;
    // The fixture installs no reg, so this copy in the current directory is the one the test
    // offers, and it must be passed over.
    test::copyFile(test::fakeToolPath(), cwd.file(test::exeName("reg")));
    const auto old = std::filesystem::current_path();
    // Going through u8string makes the bytes count as UTF-8; Windows would read a plain narrow
    // string in its own code page.
    std::filesystem::current_path(std::filesystem::path(std::u8string(cwd.path().begin(), cwd.path().end())));
    auto r = run(Context::background(), "reg", {"query"});
    // Restored before the assertions, because a failed ASSERT leaves the test at once and later
    // tests would start in a removed folder.
    std::filesystem::current_path(old);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("reg: exec: \"reg\": ")) << r.error().text();
    EXPECT_TRUE(tools.calls().empty());
}

} // namespace
} // namespace velkor
