#include "server/core/address_ranges.h"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

TEST(AddressRanges, MatchesByPrefix) {
    auto ranges = AddressRanges::parse({"10.0.0.0/8", "192.0.2.7", "2001:db8:1::/48", "172.16.0.0/12"});
    ASSERT_TRUE(ranges) << ranges.error().text();
    const struct {
        const char* address;
        bool in;
    } cases[] = {
        {"10.200.3.4", true},        {"11.0.0.1", false},           {"192.0.2.7", true},
        {"192.0.2.8", false},        {"::ffff:10.1.2.3", true},     {"::FFFF:192.0.2.7", true},
        {"2001:db8:1:ffff::1", true}, {"2001:db8:2::1", false},      {"172.31.255.255", true},
        {"172.32.0.0", false},       {"fe80::1%eth0", false},       {"", false},
        {"10.0.0.1:80", false},      {"[2001:db8:1::1]", false},    {"localhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ranges->contains(c.address), c.in) << c.address;
}

TEST(AddressRanges, EdgesOfThePrefix) {
    auto everything = AddressRanges::parse({"0.0.0.0/0"});
    ASSERT_TRUE(everything);
    EXPECT_TRUE(everything->contains("203.0.113.9"));
    EXPECT_FALSE(everything->contains("2001:db8::1")) << "an IPv4 range holds no IPv6 address";
    auto odd = AddressRanges::parse({"198.51.100.0/25"});
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->contains("198.51.100.127"));
    EXPECT_FALSE(odd->contains("198.51.100.128"));
}

TEST(AddressRanges, Loopback) {
    const auto loopback = AddressRanges::loopback();
    for (const char* in : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopback.contains(in)) << in;
    for (const char* out : {"128.0.0.1", "::2", "10.0.0.1"}) EXPECT_FALSE(loopback.contains(out)) << out;
}

TEST(AddressRanges, RefusesWhatIsNotARange) {
    for (const char* text : {"", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x",
                             "10.0.0", "example.com", "fe80::1%eth0", "10.0.0.0/8/8", " 10.0.0.1"}) {
        auto ranges = AddressRanges::parse({"127.0.0.1", text});
        ASSERT_FALSE(ranges) << text;
        EXPECT_NE(ranges.error().text().find(text), std::string::npos) << ranges.error().text();
    }
}

} // namespace
} // namespace velkor::server
