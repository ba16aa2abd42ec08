// The enrolment limiter alone: its window, its count, and one address against another.

#include "server/api/enrol_limiter.h"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

TEST(EnrolLimiter, TurnsAnAddressAwayForTheRestOfItsWindowOnly) {
    EnrolLimiter limiter({.MaxRefused = 3, .Window = 100});
    const std::int64_t t = 1'000;
    EXPECT_FALSE(limiter.refused("a", t));
    EXPECT_FALSE(limiter.refused("a", t + 10));
    EXPECT_EQ(limiter.waitFor("a", t + 10), 0) << "below the limit";
    EXPECT_TRUE(limiter.refused("a", t + 20)) << "the one that reaches the limit is told";
    EXPECT_FALSE(limiter.refused("a", t + 21)) << "and only that one";
    const struct {
        std::string address;
        std::int64_t at;
        std::int64_t wait;
    } cases[] = {
        {"a", t + 20, 80},  // the window runs from the first refusal
        {"a", t + 99, 1},
        {"a", t + 100, 0},  // over
        {"b", t + 20, 0},   // another address is not touched
    };
    for (const auto& c : cases) EXPECT_EQ(limiter.waitFor(c.address, c.at), c.wait) << c.address << " at " << c.at;
    // After the window a new count starts from nothing.
    EXPECT_FALSE(limiter.refused("a", t + 150));
    EXPECT_EQ(limiter.waitFor("a", t + 150), 0);
}

} // namespace
} // namespace velkor::server
