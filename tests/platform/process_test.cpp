/*
 * The test program serves as its own child: each VELKOR_CHILD body is a small program that runs
 * when the executable is started with --child= and its name, and self builds the ChildSpec for
 * that. The tests pass such specs to runChild and judge the child by its output, exit code and
 * time taken. Where a grandchild is involved, a file in a temporary folder carries the child's
 * process id to the test, and its removal lets the sleeping grandchild go. The rest checks launch
 * flags, detached starts and the search through PATH.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/arg_cases.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;
using test::childArgs;
using test::selfPath;

// Windows streams in text mode turn each \n into \r\n, which would break comparisons of exact
// output. Elsewhere there is nothing to do.
void binaryStdout() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

VELKOR_CHILD(echo_args) {
    binaryStdout();
    // JSON keeps the borders between arguments visible, so an empty, split or joined argument
    // shows up in the comparison.
    std::cout << json::marshal(args) << std::flush;
    return 0;
}

VELKOR_CHILD(interleave) {
    binaryStdout();
    for (const char* part : {"out1 ", "err1 ", "out2 ", "err2"}) {
        FILE* stream = part[0] == 'o' ? stdout : stderr;
        std::fputs(part, stream);
        // Output to a pipe is buffered, so without a flush after each part the order would depend
        // on when the buffers are emptied and not on the order of the writes.
        std::fflush(stream);
    }
    return 0;
}

VELKOR_CHILD(exit_with) { return std::stoi(args.at(0)); }

VELKOR_CHILD(read_stdin) {
    // One read is enough: without input it meets the end at once, while an inherited open input
    // could block here.
    const int c = std::getchar();
    std::cout << (c == EOF ? "eof" : "data") << std::flush;
    return 0;
}

// Sleeps two minutes, or, given a file, only until that file has come and gone: a
// sleeper left holding an output pipe after its test would otherwise hold the test
// runner's too (under Wine it does), and the runner waits for it.
VELKOR_CHILD(sleep_long) {
    const auto until = Clock::now() + 120s;
    if (args.empty()) {
        std::this_thread::sleep_for(120s);
        return 0;
    }
    // With an error code, exists returns false instead of throwing when the path can't be
    // examined.
    std::error_code ignored;
    bool seen = false;
    while (Clock::now() < until) {
        const bool there = std::filesystem::exists(args.at(0), ignored);
        // The parent writes the file only after starting this process, so its absence counts only
        // once it has been seen. Otherwise the sleeper would leave at once and hold no pipe.
        if (seen && !there) break;
        seen = seen || there;
        std::this_thread::sleep_for(100ms);
    }
    return 0;
}

long currentProcessId() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

// Whether the child with this process id has ended, leaving its exit code for
// runChild to collect.
bool childEnded(long pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    // A timeout of 0 asks for the state without waiting.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    // WNOWAIT leaves the exit status for runChild to collect; taking it here would lose the code.
    // With WNOHANG the call also returns 0 while the child still runs, and the zeroed si_pid then
    // tells that case apart.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
#endif
}

// Starts a grandchild that shares this process's output and sleeps until the file
// args[1] has been removed, says so, writes its own process id to that file, then
// either waits two minutes itself ("wait") or exits with 0 at once.
VELKOR_CHILD(parent_of_sleeper) {
    const std::string self = selfPath();
#ifdef _WIN32
    std::u16string line = utf8ToUtf16("\"" + self + "\" --child=sleep_long \"" + args.at(1) + "\"");
    // Both character types are 16 bits wide on Windows, so copying unit by unit keeps surrogate
    // pairs intact. The copy is also needed because CreateProcessW may write to the command line
    // it is given.
    std::wstring wide(line.begin(), line.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // TRUE lets the grandchild inherit the standard handles set above, and with them the output
    // pipe. Closing our handles afterwards does not end it.
    if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 50;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    const char* argv[] = {self.c_str(), "--child=sleep_long", args.at(1).c_str(), nullptr};
    pid_t pid = 0;
    // Without file actions the grandchild keeps this process's descriptors, so the output pipe
    // stays open in it.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 50;
#endif
    // Must come before the file is written: a test may end this process as soon as it can read the
    // id, and the expected output would then be missing.
    std::cout << "started" << std::flush;
    if (!writeFileReplacing(args.at(1), std::to_string(currentProcessId()))) return 51;
    if (args.at(0) == "wait") std::this_thread::sleep_for(120s);
    return 0;
}

// Builds the spec for running one of the children above, hidden so that no console window appears
// on Windows.
ChildSpec self(std::string name, std::vector<std::string> rest = {}) {
    ChildSpec child{.program = selfPath(), .args = childArgs(name, std::move(rest))};
    hide(child);
    return child;
}

TEST(RunChild, ArgumentsReachTheChildUnchanged) {
    std::vector<std::string> all;
    for (const auto& c : test::argCases()) {
        // Each argument goes alone first, so that a failure names its case. The joint run below
        // then catches quoting that spills over into a neighbour.
        auto exit = runChild(Context::background(), self("echo_args", {c.arg}));
        ASSERT_TRUE(exit) << exit.error().text();
        EXPECT_EQ(exit->output, json::marshal(std::vector<std::string>{c.arg})) << c.name;
        all.push_back(c.arg);
    }
    auto exit = runChild(Context::background(), self("echo_args", all));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->output, json::marshal(all)) << "all cases on one command line";
}

TEST(RunChild, OutputAndErrorsInterleaveInWriteOrder) {
    auto merged = runChild(Context::background(), self("interleave"));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->output, "out1 err1 out2 err2");

    auto child = self("interleave");
    child.separateErrors = true;
    // Order between the two streams is lost once they are separate; each keeps only its own.
    auto separate = runChild(Context::background(), child);
    ASSERT_TRUE(separate);
    EXPECT_EQ(separate->output, "out1 out2 ");
    EXPECT_EQ(separate->errors, "err1 err2");
}

TEST(RunChild, ReportsExitCodes) {
    // 255 is the largest code that POSIX passes on, as only the low eight bits survive.
    for (int code : {0, 1, 3, 255}) {
        auto exit = runChild(Context::background(), self("exit_with", {std::to_string(code)}));
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exitCode, code);
    }
}

TEST(RunChild, HasNoStandardInput) {
    auto exit = runChild(Context::background(), self("read_stdin"));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->output, "eof");
}

TEST(RunChild, EndedContextTerminatesTheChildWithExitCode1) {
    ScopedContext ctx(Context::background(), 300ms);
    const auto started = Clock::now();
    auto exit = runChild(ctx, self("sleep_long"));
    // Being terminated is still a result and not an error; the exit code of 1 is what tells of it.
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exitCode, 1);
    EXPECT_LT(Clock::now() - started, 60s) << "the child ran to its end instead of being terminated";
}

// Ends ctx once the child has written its process id to the file ready and, unless
// it waits, has exited: a fixed time would also count the child's start-up, which
// under load can take longer than any such time. Gives up after a minute.
std::jthread endWhenReady(ScopedContext& ctx, std::string ready, bool waits) {
    return std::jthread([&ctx, ready = std::move(ready), waits] {
        long pid = 0;
        // 1200 rounds of 50 ms make the minute. A false from sleepFor leaves the loop early, so
        // the test's own cancel also releases this thread.
        for (int i = 0; i < 1200 && ctx.context().sleepFor(50ms); ++i) {
            if (pid == 0) pid = std::stol(readFile(ready).value_or("0"));
            // Without "wait" the child has to be gone before the context ends. Cancelled between
            // writing its id and exiting, it would be terminated with 1 and not keep its own 0.
            if (pid != 0 && (waits || childEnded(pid))) break;
        }
        ctx.cancel();
    });
}

TEST(RunChild, EndedContextAlsoEndsWhatTheChildStarted) {
    for (const char* mode : {"wait", "exit"}) {
        test::TempDir dir;
        const auto ready = dir.file("ready.txt");
        ScopedContext ctx(Context::background());
        // The thread holds a reference to ctx, so it is declared after it: locals go in reverse
        // order, and the jthread joins before ctx is destroyed.
        const auto ender = endWhenReady(ctx, ready, std::string(mode) == "wait");
        const auto started = Clock::now();
        auto exit = runChild(ctx, self("parent_of_sleeper", {mode, ready}));
        ctx.cancel(); // also when the child ended before it was ready
        ASSERT_TRUE(exit) << exit.error().text();
        EXPECT_EQ(exit->output, "started") << mode;
        // A child that ended by itself keeps its own exit code.
        EXPECT_EQ(exit->exitCode, std::string(mode) == "wait" ? 1 : 0) << mode;
        EXPECT_LT(Clock::now() - started, 60s) << mode << ": the grandchild kept the output open";
    }
}

// A vendor installer that leaves a helper running hands it the output pipe: the
// installation is over when the installer ends, not when the helper does.
TEST(RunChild, ReturnsWhenTheChildEndsThoughWhatItStartedStillHoldsTheOutput) {
    for (const bool separateErrors : {false, true}) {
        test::TempDir dir;
        auto child = self("parent_of_sleeper", {"exit", dir.file("ready.txt")});
        child.separateErrors = separateErrors;
        // Only a limit for the test itself: the grandchild sleeps for two minutes.
        ScopedContext ctx(Context::background(), 90s);
        auto exit = runChild(ctx, child);
        ASSERT_TRUE(exit) << exit.error().text();
        // A context that has not ended proves that runChild came back by itself before the 90
        // seconds were over, with the grandchild still holding the pipe.
        EXPECT_FALSE(ctx.context().err()) << "runChild waited for the grandchild until the limit";
        EXPECT_EQ(exit->exitCode, 0);
        EXPECT_EQ(exit->output, "started");
    }
}

VELKOR_CHILD(print_pid) {
    std::cout << processId() << std::flush;
    return 0;
}

TEST(ProcessRunning, TellsARunningProcessFromAnEndedOne) {
    EXPECT_TRUE(processRunning(processId()));
    test::TempDir dir;
    const auto ready = dir.file("ready.txt");
    std::uint32_t pid = 0;
    {
        ScopedContext ctx(Context::background());
        // runChild blocks until the child ends, so it runs on a thread of its own while the test
        // looks at the living process.
        std::jthread waiting([&] { (void)runChild(ctx, self("parent_of_sleeper", {"wait", ready})); });
        for (int i = 0; i < 1200 && pid == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            // Until the file can be read the fallback "0" keeps pid at 0 and the loop going, for
            // at most 1200 rounds of 50 ms.
            pid = static_cast<std::uint32_t>(std::stoul(readFile(ready).value_or("0")));
        }
        ASSERT_NE(pid, 0u) << "the child never said its id";
        EXPECT_TRUE(processRunning(pid));
        // The closing brace then joins the thread, so runChild has returned and collected the
        // child before the next check. An ended but uncollected child still has its process id on
        // POSIX.
        ctx.cancel();
    }
    EXPECT_FALSE(processRunning(pid)) << "killed and collected";
    auto exited = runChild(Context::background(), self("print_pid"));
    ASSERT_TRUE(exited);
    EXPECT_FALSE(processRunning(static_cast<std::uint32_t>(std::stoul(exited->output)))) << "ended by itself";
}

TEST(RunChild, MissingProgramIsAStartError) {
    test::TempDir dir;
    auto exit = runChild(Context::background(), ChildSpec{.program = dir.file("missing.exe")});
    ASSERT_FALSE(exit);
    // Only the start is compared, because the reason after the colon is the system's and differs
    // between platforms.
    EXPECT_TRUE(exit.error().text().starts_with("exec: \"" + dir.file("missing.exe") + "\": ")) << exit.error().text();
}

TEST(LaunchFlags, HiddenAndDetached) {
    ChildSpec hidden;
    hide(hidden);
    EXPECT_EQ(launchFlagsFor(hidden).creation, 0x08000000u);
    EXPECT_TRUE(launchFlagsFor(hidden).useShowWindow);
    EXPECT_EQ(launchFlagsFor(hidden).showWindow, 0) << "SW_HIDE";

    ChildSpec detached{.program = "cmd.exe", .args = {"ignored"}};
    detachRaw(detached, R"(cmd.exe /C ping -n 3 127.0.0.1 > NUL & del "C:\x y.exe")");
    // A detached child has the flags of a hidden one plus the bit 0x8.
    EXPECT_EQ(launchFlagsFor(detached).creation, 0x08000008u);
    // The raw line is used as it stands and replaces args, so "ignored" does not appear. Quoting
    // it again would change what the redirection and the & mean to cmd.exe.
    EXPECT_EQ(commandLineFor(detached), R"(cmd.exe /C ping -n 3 127.0.0.1 > NUL & del "C:\x y.exe")");

    EXPECT_EQ(launchFlagsFor(ChildSpec{}).creation, 0u);
    // Without a raw line the command is built from program and args. Parts with a blank get
    // quotes, and so does the empty argument, which would otherwise vanish.
    EXPECT_EQ(commandLineFor(ChildSpec{.program = R"(C:\Program Files\a.exe)", .args = {"a b", ""}}),
              R"("C:\Program Files\a.exe" "a b" "")");
}

TEST(StartChild, DetachedRawCommandLineRunsWithoutBeingWaitedFor) {
    test::TempDir dir;
    const auto marker = dir.file("done.txt");
#ifdef _WIN32
    auto shell = findExecutable("cmd.exe");
    const std::string raw = "cmd.exe /C echo done> \"" + marker + "\"";
#else
    auto shell = findExecutable("sh");
    const std::string raw = "echo done > '" + marker + "'";
#endif
    ASSERT_TRUE(shell) << shell.error().text();
    ChildSpec child{.program = *shell};
    detachRaw(child, raw);
    ASSERT_TRUE(startChild(child));
    std::optional<std::string> seen;
    for (int i = 0; i < 300 && !seen; ++i) {
        // The shell creates the file before echo writes to it, so an empty file means not yet. The
        // loop allows 300 rounds of 50 ms, about 15 seconds.
        if (auto text = readFile(marker); text && !text->empty()) seen = *text;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(seen.has_value()) << "the detached command never ran";
    // The line ending after the word differs between the two shells, so only the start is
    // compared.
    EXPECT_TRUE(seen->starts_with("done"));
}

#ifdef _WIN32
constexpr const char* pathListSeparator = ";";
constexpr const char* notFoundSuffix = "executable file not found in %PATH%";
#else
constexpr const char* pathListSeparator = ":";
constexpr const char* notFoundSuffix = "executable file not found in $PATH";
#endif

using test::exeName;
using test::fakeToolPath;

// Gives each test a folder holding a copied tool and a second one that starts empty. The working
// directory is remembered before a test can change it and restored in TearDown, which runs before
// the folders are destroyed: Windows does not remove a directory that is in use as the current
// one.
class PathLookup : public testing::Test {
protected:
    test::TempDir tools;
    test::TempDir cwd;
    std::filesystem::path oldCwd = std::filesystem::current_path();

    void SetUp() override { test::copyFile(fakeToolPath(), tools.file(exeName("schtasks"))); }
    void TearDown() override { std::filesystem::current_path(oldCwd); }
};

TEST_F(PathLookup, BareNameFoundThroughPath) {
    // The empty folder comes first, so the search must go on to the next entry after a miss.
    test::ScopedEnv path("PATH", (cwd.path() + pathListSeparator + tools.path()).c_str());
    auto found = findExecutable("schtasks");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, tools.file(exeName("schtasks")));
}

TEST_F(PathLookup, CurrentDirectoryIsNeverUsed) {
    test::copyFile(fakeToolPath(), cwd.file(exeName("localtool")));
    // The path is built from UTF-8 explicitly, since on Windows a plain std::string would be read
    // in the system's code page.
    std::filesystem::current_path(std::filesystem::path(std::u8string(cwd.path().begin(), cwd.path().end())));
    // The tool does lie in the current directory. An empty entry and "." both name that directory
    // by shell custom, and neither they nor another relative entry may lead to it.
    for (const char* path : {"", ".", "relative"}) {
        test::ScopedEnv env("PATH", path);
        auto found = findExecutable("localtool");
        ASSERT_FALSE(found) << "found " << *found << " with PATH=" << path;
        EXPECT_EQ(found.error().text(), std::string("exec: \"localtool\": ") + notFoundSuffix);
    }
}

TEST_F(PathLookup, MissingToolNamesIt) {
    test::ScopedEnv path("PATH", tools.path().c_str());
    auto found = findExecutable("nosuchtool");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), std::string("exec: \"nosuchtool\": ") + notFoundSuffix);
}

} // namespace
} // namespace velkor::platform
