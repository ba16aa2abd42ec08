// The swap and the return on real files: the renames that Windows or an antivirus
// program refuse, the states a stopped machine leaves, and the lock between runs.

#include "app/update/swap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "app/update/swap_fixture.h"

namespace velkor {
namespace {

using test::SwapFolder;
using namespace std::chrono_literals;

// Waits, up to two minutes, for the file args[0] to exist; a stand-in for an agent
// or an interface window running from the installed image.
int waitForFile(const std::string& path) {
    for (auto waited = 0ms; waited < 120s && !platform::fileSize(path); waited += 20ms) std::this_thread::sleep_for(20ms);
    return 0;
}

// Runs until args[1] exists, having created args[0].
VELKOR_CHILD(run_until_file) {
    if (!platform::writeFile(args.at(0), "running")) return 3;
    return waitForFile(args.at(1));
}

// Another run in the middle of a swap: holds the lock args[0] until args[2] exists.
VELKOR_CHILD(hold_swap_lock) {
    auto lock = platform::FileLock::acquire(args.at(0));
    if (!lock || !platform::writeFile(args.at(1), "held")) return 3;
    return waitForFile(args.at(2));
}

VELKOR_CHILD(say_ok) { return 42; }

// The program started from dir (with ready created once it runs), ended on leaving.
class RunningCopy {
public:
    RunningCopy(const std::string& exe, const std::string& startedFile, const std::string& stopFile) : stop_(stopFile) {
        ended_ = std::async(std::launch::async, [exe, startedFile, stopFile] {
            return platform::runChild(Context::background(),
                                      {.program = exe, .args = test::childArgs("run_until_file", {startedFile, stopFile})});
        });
        for (auto waited = 0ms; waited < 60s && !platform::fileSize(startedFile) && running(); waited += 20ms) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ~RunningCopy() {
        (void)platform::writeFile(stop_, "stop");
        ended_.wait();
    }
    [[nodiscard]] bool running() const { return ended_.wait_for(0s) != std::future_status::ready; }

private:
    std::string stop_;
    std::future<Result<platform::ChildExit>> ended_;
};

struct RenameCase {
    const char* name;
    test::Refusal refusal;
    bool swapped; // the swap succeeds
};

TEST(AgentSwap, SwapAndReturnWhateverTheRenamesRefuse) {
    const RenameCase cases[] = {
        {"every rename allowed", test::Refusal::none, true},
        {"a running image is not replaced in one step", test::Refusal::replaceInstalled, true},
        {"the installed file is held", test::Refusal::replaceInstalled | test::Refusal::moveInstalled, false},
        {"the new file is held after the old stepped aside",
         test::Refusal::replaceInstalled | test::Refusal::moveIncoming, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwapFolder folder;
        const auto rename = test::refusingRename(folder.files, c.refusal);
        const auto swapped = swapIn(folder.files, folder.staged, rename);
        ASSERT_EQ(swapped.has_value(), c.swapped) << (swapped ? "" : swapped.error().text());
        EXPECT_EQ(folder.read(folder.files.installed), c.swapped ? folder.versionB : folder.versionA);
        EXPECT_EQ(folder.names(), (SwapFolder::Names{"X", "X.lock", "X.previous", "staged"})) << "no X.new, no X.retired-*";
        if (!c.swapped) continue;
        EXPECT_EQ(folder.read(folder.files.previous), folder.versionA);
        auto returned = returnToPrevious(folder.files, rename);
        ASSERT_TRUE(returned) << returned.error().text();
        EXPECT_EQ(folder.read(folder.files.installed), folder.versionA);
        EXPECT_EQ(folder.names(), (SwapFolder::Names{"X", "X.lock", "X.previous", "staged"}));
    }
}

TEST(AgentSwap, FailuresThatChangeNothing) {
    SwapFolder folder;
    auto missing = swapIn(folder.files, folder.staged + ".gone");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("swap: ")) << missing.error().text();
    auto noPrevious = returnToPrevious(folder.files);
    ASSERT_FALSE(noPrevious);
    EXPECT_EQ(noPrevious.error().text(), "return: " + folder.files.previous + ": no previous executable");
    EXPECT_EQ(folder.read(folder.files.installed), folder.versionA);
    EXPECT_EQ(folder.names(), (SwapFolder::Names{"X", "X.lock", "staged"}));
}

// Each state a stop between two steps leaves, and what the next run makes of it.
TEST(AgentSwap, RecoveryFromEachStateAStopLeaves) {
    const struct {
        const char* name;
        SwapFolder::Names present; // beside "staged", written with these versions
        char installed;            // 'A' or 'B' afterwards
        SwapFolder::Names after;
    } cases[] = {
        {"stopped while writing X.new", {"X=A", "X.new.tmp999999999-0=B"}, 'A', {"X"}},
        {"X.new written", {"X=A", "X.new=B"}, 'A', {"X"}},
        {"X.previous written", {"X=A", "X.new=B", "X.previous=A"}, 'A', {"X", "X.previous"}},
        {"between the two renames", {"X.new=B", "X.previous=A", "X.retired-7=A"}, 'B', {"X", "X.previous"}},
        {"X in place, the old image aside", {"X=B", "X.previous=A", "X.retired-7=A"}, 'B', {"X", "X.previous"}},
        {"the undo cut short", {"X.previous=A", "X.retired-7=A"}, 'A', {"X", "X.previous"}},
        {"only the previous left", {"X.previous=A"}, 'A', {"X", "X.previous"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwapFolder folder(c.present);
        recoverAgentFiles(folder.files);
        EXPECT_EQ(folder.read(folder.files.installed), c.installed == 'A' ? folder.versionA : folder.versionB);
        auto expected = c.after;
        expected.insert({"X.lock", "staged"});
        EXPECT_EQ(folder.names(), expected);
        auto next = swapIn(folder.files, folder.staged);
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(folder.read(folder.files.installed), folder.versionB);
    }
}

// Most runs find a finished swap: they change nothing and leave no lock file.
TEST(AgentSwap, AFinishedSwapIsLeftAsItIs) {
    SwapFolder folder({"X=B", "X.previous=A"});
    recoverAgentFiles(folder.files);
    EXPECT_EQ(folder.names(), (SwapFolder::Names{"X", "X.previous", "staged"}));
    EXPECT_EQ(folder.read(folder.files.installed), folder.versionB);
    EXPECT_EQ(folder.read(folder.files.previous), folder.versionA);
}

TEST(AgentSwap, NothingWholeToStandOnIsLeftAlone) {
    SwapFolder folder({"X.new.tmp999999999-0=B"});
    recoverAgentFiles(folder.files);
    EXPECT_EQ(folder.names(), (SwapFolder::Names{"X.new.tmp999999999-0", "staged"}));
    EXPECT_FALSE(swapIn(folder.files, folder.staged));
}

} // namespace
} // namespace velkor

namespace velkor {
namespace {

// The installed image runs while it is replaced, as the agent's own does: the
// swap succeeds by one way or the other (Windows renames a running image but does
// not replace it), the copy at the installed path runs, and the image that ran
// is removed once nothing runs it. The figure says which way this system took.
TEST(AgentSwap, ReplacesAnImageThatRuns) {
    SwapFolder folder(SwapFolder::Names{});
    const auto exe = test::exeName(folder.files.installed);
    const auto files = agentFilesFor(exe);
    test::copyFile(test::selfPath(), exe);
    auto self = platform::readFile(test::selfPath());
    ASSERT_TRUE(self);
    ASSERT_TRUE(platform::writeFile(folder.staged, *self + "version B")); // a trailer: still the same program
    {
        RunningCopy running(exe, folder.dir.file("started"), folder.dir.file("stop"));
        ASSERT_TRUE(running.running());
        auto swapped = swapIn(files, folder.staged);
        ASSERT_TRUE(swapped) << swapped.error().text();
        EXPECT_TRUE(running.running());
        const auto names = folder.names();
        const bool aside = std::ranges::any_of(names, [](const std::string& n) { return n.find(".retired-") != std::string::npos; });
        std::printf("a running image was %s\n", aside ? "renamed aside (its removal refused while it ran)"
                                                       : "replaced in one step, or renamed aside and removed at once");
        RecordProperty("runningImageKeptAside", aside ? 1 : 0);
    }
    EXPECT_EQ(platform::readFile(exe).value_or(""), *self + "version B");
    const auto ran = test::runToEnd({.program = exe, .args = test::childArgs("say_ok")});
    EXPECT_EQ(ran.exitCode, 42) << "the installed copy runs";
    recoverAgentFiles(files);
    for (const auto& name : folder.names()) EXPECT_EQ(name.find(".retired-"), std::string::npos) << name;
}

// The guard task runs X.previous by its full name: a program whose name ends in
// ".previous" still starts (the system goes by the file's content, not its name).
TEST(AgentSwap, ThePreviousExecutableRunsUnderItsOwnName) {
    SwapFolder folder(SwapFolder::Names{});
    const auto files = agentFilesFor(test::exeName(folder.files.installed));
    test::copyFile(test::selfPath(), files.previous);
    ASSERT_TRUE(platform::copyPermissions(test::selfPath(), files.previous));
    const auto ran = test::runToEnd({.program = files.previous, .args = test::childArgs("say_ok")});
    EXPECT_EQ(ran.exitCode, 42);
}

// Two runs overlapping: the second to come changes nothing and says why.
TEST(AgentSwap, ASecondRunLeavesTheNamesToTheFirst) {
    SwapFolder folder;
    platform::ChildSpec holder{.program = test::selfPath(),
                               .args = test::childArgs("hold_swap_lock", {folder.files.lock, folder.dir.file("held"),
                                                                          folder.dir.file("release")})};
    auto held = std::async(std::launch::async, [&] { return test::runToEnd(holder); });
    for (auto waited = 0ms; waited < 60s && !platform::fileSize(folder.dir.file("held")); waited += 20ms) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(platform::writeFile(folder.files.incoming, folder.versionA)); // as the first run has it
    auto second = swapIn(folder.files, folder.staged);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("another run is replacing the executable"), std::string::npos);
    recoverAgentFiles(folder.files);
    EXPECT_EQ(folder.read(folder.files.incoming), folder.versionA) << "the first run's file is left to it";
    ASSERT_TRUE(platform::writeFile(folder.dir.file("release"), "go"));
    EXPECT_EQ(held.get().exitCode, 0);
    auto after = swapIn(folder.files, folder.staged);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(folder.read(folder.files.installed), folder.versionB);
}

} // namespace
} // namespace velkor
