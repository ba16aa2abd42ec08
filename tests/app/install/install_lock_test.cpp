/*
 * Tests the install lock, a file that names its holder's process id and can be taken over
 * depending on its age and on whether that process still lives. Each test points ProgramData at
 * its own temporary folder, so acquireLock, refresh and release work on a private file, which the
 * tests also rewrite and backdate by hand to play another process. Where real processes are
 * needed, the tests start this same binary again as a child, and the racing children are steered
 * through marker files in a shared folder.
 */
#include "app/install/install_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Goes through char8_t so that the bytes are read as UTF-8; on Windows a path built from a plain
// std::string would be read in the ANSI code page.
std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Backdates the file as a holder that stopped touching it long ago would leave it.
void makeOlder(const std::string& path, std::chrono::seconds age) {
    // File times have a clock of their own, so now() has to come from that clock for the
    // subtraction to give a valid file time.
    std::filesystem::last_write_time(fsPath(path), std::filesystem::file_time_type::clock::now() - age);
}

// Polls for a file another process makes; gives up after a minute.
bool waitForFile(const std::string& path) {
    // Counts only the sleeps, 12000 of 5 ms, so the real wait runs past a minute by the time the
    // checks take.
    for (auto waited = 0ms; waited < 60s; waited += 5ms) {
        if (platform::fileSize(path)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class InstallLockTest : public testing::Test {
protected:
    // Declared before env, whose initializer reads the path; destruction runs in reverse, so env
    // goes first.
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
};

TEST_F(InstallLockTest, HeldFileHoldsTheProcessIdUntilReleased) {
    auto lock = acquireLock();
    ASSERT_TRUE(lock);
    // Compared exactly: the decimal id alone, with no line feed after it.
    EXPECT_EQ(platform::readFile(installLockPath()).value_or(""), std::to_string(platform::processId()));
    EXPECT_FALSE(acquireLock()) << "a held lock is refused, also within the process";
    lock->release();
    EXPECT_FALSE(platform::fileSize(installLockPath())) << "released: the file is gone";
    EXPECT_TRUE(acquireLock()) << "and can be taken again";
}

// Writes its own process id to args[0] and ends.
VELKOR_CHILD(say_pid) { return platform::writeFile(args.at(0), std::to_string(platform::processId())) ? 0 : 3; }

// The id of a process that has ended and been reaped.
std::string deadProcessId() {
    test::TempDir dir;
    const auto file = dir.file("pid");
    auto exit = platform::runChild(Context::background(),
                                   platform::ChildSpec{.program = test::selfPath(), .args = test::childArgs("say_pid", {file})});
    // Only EXPECT works here, since ASSERT needs a function returning void; after a failure the
    // caller stops on the empty id.
    EXPECT_TRUE(exit && exit->exitCode == 0);
    return platform::readFile(file).value_or("");
}

TEST_F(InstallLockTest, ADeadHolderLetsGoAtOnceOthersAfterTwoHours) {
    const std::string live = std::to_string(platform::processId());
    const std::string dead = deadProcessId();
    ASSERT_FALSE(dead.empty());
    // A dead holder's lock is taken at any age; one whose holder lives or cannot be checked is
    // taken only when old. The rows at 2h - 1min (refused) and 3h (taken) stand on either side of
    // the limit without testing the exact second.
    const struct {
        const char* name;
        std::string content;
        std::chrono::seconds age;
        bool taken;
    } cases[] = {
        {"dead holder, young lock", dead, 1min, true},
        {"dead holder, old lock", dead, 3h, true},
        {"live holder, young lock", live, 10min, false},
        {"live holder, nearly two hours", live, 2h - 1min, false},
        {"live holder (or a reused id), old lock", live, 3h, true},
        {"holder cannot be checked, young lock", "not a process id", 10min, false},
        {"holder cannot be checked, old lock", "not a process id", 3h, true},
        {"id zero cannot be checked", "0", 10min, false},
        {"id with a line feed cannot be checked", dead + "\n", 10min, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(platform::writeFile(installLockPath(), c.content));
        // Has to follow the write, which sets the file's time to now.
        makeOlder(installLockPath(), c.age);
        auto lock = acquireLock();
        EXPECT_EQ(lock.has_value(), c.taken);
        // A taken lock names this process, whose id is also the live one; a refused attempt must
        // leave the old content untouched.
        EXPECT_EQ(platform::readFile(installLockPath()).value_or(""), c.taken ? live : c.content);
        // Lets go of a lock that was taken; in the refused rows there is none, and the removal
        // below clears the file written by hand.
        lock.reset();
        (void)platform::removeFile(installLockPath());
    }
}

TEST_F(InstallLockTest, ARefreshedLockIsHeldPastTwoHours) {
    auto lock = acquireLock();
    ASSERT_TRUE(lock);
    // At this age even a live holder's lock could be taken, so the refusal below can only come
    // from the refresh.
    makeOlder(installLockPath(), 3h);
    EXPECT_TRUE(lock->refresh());
    EXPECT_FALSE(acquireLock()) << "refreshed: young again";
    EXPECT_EQ(platform::readFile(installLockPath()).value_or(""), std::to_string(platform::processId()));

    makeOlder(installLockPath(), 3h);
    auto taker = acquireLock(); // what another process would do now
    ASSERT_TRUE(taker);
    // The taker runs in this same process and wrote the same id, so the file is given a foreign
    // one to look like another process's lock.
    ASSERT_TRUE(platform::writeFile(installLockPath(), "777"));
    EXPECT_FALSE(lock->refresh()) << "taken over: not ours to refresh";
    EXPECT_EQ(platform::readFile(installLockPath()).value_or(""), "777");
    lock->release();
    EXPECT_FALSE(lock->refresh()) << "released";
    (void)platform::removeFile(installLockPath());
}

TEST_F(InstallLockTest, ReleaseLeavesALockTakenOverByAnotherProcess) {
    auto lock = acquireLock();
    ASSERT_TRUE(lock);
    // Two hours later another process found it abandoned and took it over.
    ASSERT_TRUE(platform::writeFile(installLockPath(), "777"));
    // The file no longer names this process; deleting it would free a lock that somebody else
    // holds.
    lock->release();
    EXPECT_EQ(platform::readFile(installLockPath()).value_or(""), "777");
}

// One contender: waits for "go", tries the lock, says whether it got it, and holds
// it until "done".
VELKOR_CHILD(lock_contender) {
    const std::string dir = args.at(0);
    // The exit codes tell the failures apart: 3 for no "go", 4 for an answer that could not be
    // written, 5 for no "done". The parent counts each of them as a failed child.
    if (!waitForFile(platform::joinPath(dir, "go"))) return 3;
    auto lock = acquireLock();
    const auto said = platform::joinPath(dir, "said-" + std::to_string(platform::processId()));
    // Written by replacing, so the polling parent does not read a half-written answer. The process
    // id in the name gives each contender its own file.
    if (!platform::writeFileReplacing(said, lock ? "held" : "refused")) return 4;
    // The lock stays in scope through this wait. If the winner let go earlier, a slower contender
    // could take the free lock and a second "held" would be counted.
    return waitForFile(platform::joinPath(dir, "done")) ? 0 : 5;
}

// Many processes race for the lock at once, on a free lock and on an abandoned one:
// each round exactly one holds it.
TEST_F(InstallLockTest, ManyProcessesRacingExactlyOneHolds) {
    constexpr int contenders = 20;
    for (int round = 0; round < 4; ++round) {
        test::TempDir signals;
        // Odd rounds start from an abandoned lock, three hours old and so free to take whether or
        // not process 1 lives; even rounds start with no file.
        if (round % 2 == 1) {
            ASSERT_TRUE(platform::writeFile(installLockPath(), "1"));
            makeOlder(installLockPath(), 3h);
        }
        std::vector<std::jthread> running;
        std::atomic<int> failedChildren = 0;
        for (int i = 0; i < contenders; ++i) {
            // runChild waits for its child to end, so each contender needs its own thread for all
            // of them to run at once.
            running.emplace_back([&] {
                platform::ChildSpec child{.program = test::selfPath(),
                                          .args = test::childArgs("lock_contender", {signals.path()})};
                auto exit = platform::runChild(Context::background(), child);
                if (!exit || exit->exitCode != 0) ++failedChildren;
            });
        }
        ASSERT_TRUE(platform::writeFile(signals.file("go"), "go"));
        int held = 0;
        int answered = 0;
        for (auto waited = 0ms; answered < contenders && waited < 120s; waited += 20ms) {
            std::this_thread::sleep_for(20ms);
            // Each pass reads the whole folder afresh, so the counts start over; otherwise an
            // answer would be counted once per pass.
            held = answered = 0;
            for (const auto& entry : std::filesystem::directory_iterator(fsPath(signals.path()))) {
                const auto name = entry.path().filename().string();
                if (!name.starts_with("said-") || name.find('.') != std::string::npos) continue; // not a temporary
                const auto said = platform::readFile(signals.file(name)).value_or("");
                // An empty or unreadable answer counts as not given yet and is looked at again in
                // the next pass.
                answered += said.empty() ? 0 : 1;
                held += said == "held" ? 1 : 0;
            }
        }
        // Written also when the wait above ran out, so that the children can end without waiting
        // out their own minute and exiting with 5.
        ASSERT_TRUE(platform::writeFile(signals.file("done"), "done"));
        // Destroying the jthreads joins them, so the children have ended, failedChildren is final
        // and the winner has let go before the checks below.
        running.clear();
        EXPECT_EQ(failedChildren, 0) << "round " << round;
        EXPECT_EQ(answered, contenders) << "round " << round;
        EXPECT_EQ(held, 1) << "round " << round;
        EXPECT_FALSE(platform::fileSize(installLockPath())) << "round " << round << ": the holder released it";
    }
}

} // namespace
} // namespace velkor
