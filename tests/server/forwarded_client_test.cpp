// Which client a request is taken to come from, and whether it spoke TLS, for a
// peer that is a trusted proxy and for one that is not.

#include "server/core/forwarded_client.h"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

platform::ServerRequest from(const std::string& peer, Headers headers) {
    return {.method = "GET", .path = "/api/jobs.php", .headers = std::move(headers), .remoteAddress = peer};
}

TEST(ForwardedClient, TheRightMostHopNotAProxyOfOurs) {
    auto proxies = AddressRanges::parse({"10.0.0.0/24", "2001:db8:ff::/48"});
    ASSERT_TRUE(proxies) << proxies.error().text();
    const std::string huge(64 * 1024, '9');
    const struct {
        const char* why;
        std::string peer;
        Headers headers;
        std::string client;
    } cases[] = {
        {"an untrusted peer's header is not read", "203.0.113.5", {{"X-Forwarded-For", "198.51.100.1"}}, "203.0.113.5"},
        {"one proxy", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
        {"the name in any case, spaces around", "10.0.0.1", {{"x-forwarded-for", "  198.51.100.1 "}}, "198.51.100.1"},
        {"a forged left-most hop", "10.0.0.1", {{"X-Forwarded-For", "192.0.2.66, 198.51.100.1"}}, "198.51.100.1"},
        {"through two proxies", "10.0.0.1", {{"X-Forwarded-For", "192.0.2.66,198.51.100.1, 10.0.0.7"}}, "198.51.100.1"},
        {"repeated headers are one list", "10.0.0.1",
         {{"X-Forwarded-For", "192.0.2.66"}, {"X-Forwarded-For", "198.51.100.1, 10.0.0.7"}}, "198.51.100.1"},
        {"IPv6 client and proxy", "2001:db8:ff::2", {{"X-Forwarded-For", "2001:db8:1::9"}}, "2001:db8:1::9"},
        {"a mapped peer", "::ffff:10.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
        {"every hop a proxy: the furthest", "10.0.0.1", {{"X-Forwarded-For", "10.0.0.9, 10.0.0.8"}}, "10.0.0.9"},
        {"no header", "10.0.0.1", {}, "10.0.0.1"},
        {"an empty header", "10.0.0.1", {{"X-Forwarded-For", ""}}, "10.0.0.1"},
        {"garbage", "10.0.0.1", {{"X-Forwarded-For", "<script>"}}, "10.0.0.1"},
        {"a port", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.1:4711"}}, "10.0.0.1"},
        {"brackets", "10.0.0.1", {{"X-Forwarded-For", "[2001:db8:1::9]"}}, "10.0.0.1"},
        {"a zone", "10.0.0.1", {{"X-Forwarded-For", "fe80::1%eth0"}}, "10.0.0.1"},
        {"a name", "10.0.0.1", {{"X-Forwarded-For", "localhost"}}, "10.0.0.1"},
        {"a trailing comma", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.1,"}}, "10.0.0.1"},
        {"garbage behind the client is never reached", "10.0.0.1", {{"X-Forwarded-For", "<x>, ,, 198.51.100.1"}},
         "198.51.100.1"},
        {"a huge forged left end", "10.0.0.1", {{"X-Forwarded-For", huge + ", 198.51.100.1"}}, "198.51.100.1"},
        {"a huge garbage hop", "10.0.0.1", {{"X-Forwarded-For", huge}}, "10.0.0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forwardedClient(from(c.peer, c.headers), *proxies).Address, c.client) << c.why;
    }
}

TEST(ForwardedClient, AChainLongerThanAnyRealOneIsNotWalked) {
    auto proxies = AddressRanges::parse({"10.0.0.0/8"});
    ASSERT_TRUE(proxies);
    const auto chain = [](int trusted) {
        std::string hops = "198.51.100.1";
        for (int i = 0; i < trusted; ++i) hops += ", 10.0.0." + std::to_string(i + 2);
        return Headers{{"X-Forwarded-For", hops}};
    };
    EXPECT_EQ(forwardedClient(from("10.0.0.1", chain(15)), *proxies).Address, "198.51.100.1");
    EXPECT_EQ(forwardedClient(from("10.0.0.1", chain(40)), *proxies).Address, "10.0.0.1");
}

TEST(ForwardedClient, HttpsOnlyAsATrustedProxySaysIt) {
    auto proxies = AddressRanges::parse({"10.0.0.1"});
    ASSERT_TRUE(proxies);
    const struct {
        std::string peer;
        const char* proto;
        bool https;
    } cases[] = {
        {"10.0.0.1", "https", true},   {"10.0.0.1", " HTTPS ", true}, {"10.0.0.1", "http", false},
        {"10.0.0.1", "https, http", false}, {"10.0.0.2", "https", false}, {"10.0.0.1", nullptr, false},
    };
    for (const auto& c : cases) {
        Headers headers;
        if (c.proto) headers.emplace_back("X-Forwarded-Proto", c.proto);
        EXPECT_EQ(forwardedClient(from(c.peer, headers), *proxies).Https, c.https) << c.peer << " " << (c.proto ? c.proto : "-");
    }
}

// What the routes are given: the same request but for the client's address and
// its TLS, also where nobody is trusted.
TEST(ForwardedClient, TheRoutesSeeTheClient) {
    auto proxies = AddressRanges::parse({"10.0.0.1"});
    ASSERT_TRUE(proxies);
    auto request = from("10.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-Proto", "https"}});
    request.body = "{}";
    platform::ServerRequest seen;
    const auto keep = [&](const platform::ServerRequest& r) {
        seen = r;
        return platform::ServerResponse{.status = 204};
    };
    EXPECT_EQ(answerForClient(request, *proxies, keep).status, 204);
    EXPECT_EQ(seen.remoteAddress, "198.51.100.1");
    EXPECT_TRUE(seen.clientHttps);
    EXPECT_EQ(seen.body, "{}");
    EXPECT_EQ(seen.path, "/api/jobs.php");
    (void)answerForClient(request, AddressRanges{}, keep);
    EXPECT_EQ(seen.remoteAddress, "10.0.0.1") << "no proxies named: every header ignored";
    EXPECT_FALSE(seen.clientHttps);
}

} // namespace
} // namespace velkor::server
