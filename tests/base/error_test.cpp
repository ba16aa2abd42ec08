/*
 * Exercises the error type and the result type that carries it: wrapping puts a prefix before the
 * text and links the cause, identity is looked up along that chain, and a result tests true for a
 * value and false for an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

const Error errSentinel{"sentinel"};

TEST(Error, WrapPrefixesTextAndKeepsCauseReachable) {
    const Error cause("exit status 3");
    const Error wrapped = wrap("scan_wu.ps1", cause);
    EXPECT_EQ(wrapped.text(), "scan_wu.ps1: exit status 3");
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->text(), "exit status 3");
    EXPECT_EQ(Error("x").cause(), nullptr);
}

TEST(Error, SentinelsCompareByIdentityThroughWrapping) {
    const Error copy = errSentinel;
    // Two levels of wrapping, so the match has to follow the causes past the first one.
    const Error twice = wrap("outer", wrap("inner", errSentinel));
    EXPECT_TRUE(copy.is(errSentinel));
    EXPECT_TRUE(twice.is(errSentinel));
    // The same text is not the same error.
    EXPECT_FALSE(Error("sentinel").is(errSentinel));
    EXPECT_FALSE(errSentinel.is(Error("sentinel")));
}

TEST(Error, ResultCarriesValueOrError) {
    Result<int> ok = 7;
    Result<int> bad = fail("no");
    Result<void> none = {};
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "no");
    EXPECT_TRUE(none);
}

} // namespace
} // namespace velkor
