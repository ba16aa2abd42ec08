// Locks between holders of one file: shared ones together, an exclusive one alone,
// and released when their holder goes.

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

using platform::FileLock;
using Mode = FileLock::Mode;

TEST(FileLock, ATryTakesWhatTheHoldersLeaveAndNothingElse) {
    const struct {
        const char* name;
        std::vector<Mode> held;
        Mode wanted;
        // A refused lock is a successful result holding an empty optional, so it can be told from
        // an error.
        bool taken;
    } cases[] = {
        {"shared beside shared", {Mode::shared, Mode::shared}, Mode::shared, true},
        {"exclusive beside shared", {Mode::shared}, Mode::exclusive, false},
        {"shared beside exclusive", {Mode::exclusive}, Mode::shared, false},
        {"exclusive beside exclusive", {Mode::exclusive}, Mode::exclusive, false},
        {"exclusive alone", {}, Mode::exclusive, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const auto path = dir.file("lock");
        std::vector<FileLock> holders;
        for (const auto mode : c.held) {
            auto held = FileLock::tryAcquire(path, mode);
            ASSERT_TRUE(held && *held);
            // The lock moves into the vector to outlive this turn of the loop. Left in the local
            // it would be released at once, and the refused cases would find the file free.
            holders.push_back(std::move(**held));
        }
        auto wanted = FileLock::tryAcquire(path, c.wanted);
        ASSERT_TRUE(wanted) << wanted.error().text();
        EXPECT_EQ(wanted->has_value(), c.taken);
        // The holders and the lock just tried must both go before the exclusive try: in the first
        // case three shared locks are held here, and any one of them would refuse it.
        holders.clear();
        wanted.value().reset();
        auto afterwards = FileLock::tryAcquire(path, Mode::exclusive);
        ASSERT_TRUE(afterwards);
        EXPECT_TRUE(afterwards->has_value()) << "holders that went released the file";
    }
}

TEST(FileLock, AFolderThatCannotHoldTheFileIsAnError) {
    const TempDir dir;
    // The parent folder does not exist, so the result itself is false.
    EXPECT_FALSE(FileLock::tryAcquire(dir.file("missing/lock"), Mode::shared));
}

} // namespace
} // namespace velkor::test
