// The sign-in's limits in memory: the address attempts are counted under, an
// address's budget, and the bound on hashes at once.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "server/panel/sign_in_limits.h"

namespace velkor::test {
namespace {

using namespace server;

TEST(SignInLimits, AddressKeysTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"203.0.113.9", "203.0.113.9"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"2001:DB8:0:1::5", "2001:db8:0:1::/64"},
        {"2001:db8:0000:0001:ffff:1:2:3", "2001:db8:0:1::/64"},
        {"2001:db8::1", "2001:db8:0:0::/64"},
        {"fe80::1%eth0", "fe80:0:0:0::/64"},
        {"::1", "0:0:0:0::/64"},
        {"1:2:3", "1:2:3"},             // not an address: kept as it is
        {"1::2::3", "1::2::3"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(addressKey(address), key) << address;
}

TEST(SignInLimits, AnAddressHasABurstAndThenOneAttemptPerRefill) {
    AddressThrottle throttle({.Burst = 3, .RefillEvery = 10});
    std::int64_t now = 1000;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.take("a", now), 0) << i;
    bool first = false;
    EXPECT_EQ(throttle.take("a", now, &first), 10);
    EXPECT_TRUE(first) << "the first refusal of a run is the one worth logging";
    EXPECT_EQ(throttle.take("a", now + 4, &first), 6);
    EXPECT_FALSE(first);
    EXPECT_EQ(throttle.take("b", now), 0) << "another address has its own budget";
    EXPECT_EQ(throttle.take("a", now + 10), 0) << "one earned";
    EXPECT_EQ(throttle.take("a", now + 11), 9);
    now += 1000;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.take("a", now), 0) << "refilled to the burst, no more: " << i;
    EXPECT_GT(throttle.take("a", now), 0);
}

TEST(SignInLimits, AtMostSoManyHashesAtOnceAndTheNextWaitsForATurn) {
    HashGate gate(2, std::chrono::milliseconds(0));
    std::optional<HashGate::Turn> first(gate.enter());
    auto second = gate.enter();
    EXPECT_TRUE(*first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(gate.enter()) << "no turn within the wait";
    first.reset();
    EXPECT_TRUE(gate.enter()) << "a turn given back is taken";

    HashGate waiting(1, std::chrono::minutes(2));
    std::optional<HashGate::Turn> held(waiting.enter());
    std::jthread releaser([&] { held.reset(); });
    EXPECT_TRUE(waiting.enter()) << "a waiter gets the turn when it is given back";
    EXPECT_GE(HashGate::defaultHashes(), 1);
    EXPECT_LE(HashGate::defaultHashes(), 3) << "three 64 MiB hashes are the memory promised";
}

} // namespace
} // namespace velkor::test
