#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    const auto ctx = Context::background();
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.err().has_value());
    EXPECT_FALSE(ctx.deadline().has_value());
    EXPECT_FALSE(ctx.canEnd());
    EXPECT_TRUE(ctx.sleepFor(1ms));
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
    ScopedContext scope(Context::background(), 20ms);
    const Context& ctx = scope;
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.sleepFor(10s)); // wakes at the deadline, not after 10 s
    ASSERT_TRUE(ctx.err().has_value());
    EXPECT_TRUE(ctx.err()->is(errDeadlineExceeded));
}

TEST(Context, CancelReachesDescendantsButNotParents) {
    ScopedContext parent(Context::background());
    ScopedContext child(parent.context());
    ScopedContext grandchild(child.context());
    child.cancel();
    EXPECT_TRUE(grandchild.context().done());
    EXPECT_TRUE(grandchild.context().err()->is(errCanceled));
    EXPECT_FALSE(parent.context().done());
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
    ScopedContext parent(Context::background(), 1h);
    ScopedContext longer(parent.context(), 2h);
    ScopedContext shorter(parent.context(), 1min);
    EXPECT_EQ(longer.context().deadline(), parent.context().deadline());
    EXPECT_LT(*shorter.context().deadline(), *parent.context().deadline());
}

TEST(Context, DerivedFromEndedParentStartsEnded) {
    ScopedContext parent(Context::background());
    parent.cancel();
    ScopedContext child(parent.context(), 1h);
    EXPECT_TRUE(child.context().done());
}

TEST(Context, LeavingTheScopeEndsCopiesOfTheContext) {
    std::optional<Context> kept;
    {
        ScopedContext scope(Context::background());
        kept = scope.context();
        EXPECT_FALSE(kept->done());
    }
    EXPECT_TRUE(kept->done());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
    ScopedContext scope(Context::background());
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        scope.cancel();
    });
    EXPECT_FALSE(scope.context().sleepFor(1h));
}

TEST(ContextWatch, CallsBackWhenContextEndsOnly) {
    std::atomic<int> calls{0};
    {
        ScopedContext scope(Context::background());
        ContextWatch quiet(scope, [&] { ++calls; });
    }
    EXPECT_EQ(calls, 0) << "a watch destroyed before its context ended must not fire";

    std::promise<void> fired;
    ScopedContext scope(Context::background(), 10ms);
    ContextWatch watch(scope, [&] {
        ++calls;
        fired.set_value();
    });
    EXPECT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(calls, 1);
}

// Every request and child process stops a watch moments after starting it. A stop
// that lands while the watcher is still settling into its wait must still wake it:
// a lost wake-up leaves the destructor waiting for the deadline (here an hour), and
// the test program runs into its time limit.
TEST(ContextWatch, StoppedRightAfterStartingReturnsWithoutFiring) {
    std::atomic<int> calls{0};
    ScopedContext scope(Context::background(), 1h);
    for (int i = 0; i < 1000; ++i) {
        ContextWatch watch(scope, [&] { ++calls; });
    }
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace velkor
