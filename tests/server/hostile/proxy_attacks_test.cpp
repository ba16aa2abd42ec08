// The real server behind a reverse proxy, on both engines: forwarding headers
// forged by a client, directly or through the proxy, never move what is counted
// against whom, what the audit log and the machines record, or the cookie's TLS.
// The fixture trusts 127.0.9.0/24 as its proxies; every other local address is a
// client of its own.

#include <gtest/gtest.h>

#include <functional>

#include "hostile_fixture.h"
#include "server/api/enrol_limiter.h"

namespace velkor::test {
namespace {

constexpr const char* proxy = "127.0.9.1";

Reply enrolVia(Hostile& test, const std::string& from, const Headers& headers, const std::string& key,
               const std::string& machine) {
    const auto body = json::write({{"enrollKey", key}, {"hostname", "VIA-PROXY"}, {"machineId", machine}});
    return exchange(test.server.port(), "POST", "/api/enroll.php", body, headers, from);
}

std::string lastAddressOf(Hostile& test, const std::string& machine) {
    return test.cliJson({"machine", "show", machine})["machine"].value("lastAddress", "");
}

Reply signInVia(Hostile& test, const std::string& from, Headers headers, const std::string& name = "dana") {
    headers.emplace_back("Content-Type", "application/json");
    const auto body = json::write({{"name", name}, {"password", "correct horse battery"}, {"code", test.nextCode(name)}});
    return exchange(test.server.port(), "POST", "/panel/api/signin", body, headers, from);
}

// Wrong keys until the limiter turns the sender away: the last reply.
Reply floodWrongKeys(Hostile& test, const std::string& from, const std::function<Headers(int)>& headers) {
    const int limit = server::EnrolLimits{}.MaxRefused;
    for (int i = 0; i < limit; ++i) {
        const auto reply = enrolVia(test, from, headers(i), "guessed-key-" + std::to_string(i), "guess-pc");
        EXPECT_EQ(reply.Status, 403) << "attempt " << i << ": " << reply.Body;
    }
    return enrolVia(test, from, headers(limit), "guessed-key-last", "guess-pc");
}

TEST_P(Hostile, AnUntrustedPeersForwardedForIsIgnored) {
    const auto forged = [](int i) { return Headers{{"X-Forwarded-For", "198.51.100." + std::to_string(i + 1)}}; };
    EXPECT_EQ(floodWrongKeys(*this, "127.0.0.3", forged).Status, 429);
    EXPECT_EQ(enrolVia(*this, "127.0.0.3", forged(99), acmeKey, "forged-pc").Status, 429)
        << "a new forged address each time is still the peer's own";

    ASSERT_EQ(enrolVia(*this, "127.0.0.4", {{"X-Forwarded-For", "198.51.100.7"}}, acmeKey, "direct-pc").Status, 200);
    EXPECT_EQ(lastAddressOf(*this, "direct-pc"), "127.0.0.4");
    const auto log = server.stop();
    EXPECT_NE(log.find("enrolment limited: refused=20 within=600s address=127.0.0.3\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("198.51.100."), std::string::npos) << "no forged address reached the log";
}

TEST_P(Hostile, ATrustedProxysClientsAreLimitedEachOnItsOwn) {
    const auto behind = [](const std::string& client) {
        return [client](int) { return Headers{{"X-Forwarded-For", client}}; };
    };
    EXPECT_EQ(floodWrongKeys(*this, proxy, behind("203.0.113.5")).Status, 429);
    EXPECT_EQ(enrolVia(*this, proxy, behind("203.0.113.5")(0), acmeKey, "guesser-pc").Status, 429);

    const auto other = enrolVia(*this, proxy, behind("203.0.113.6")(0), acmeKey, "neighbour-pc");
    EXPECT_EQ(other.Status, 200) << "another customer behind the same proxy enrols: " << other.Body;
    EXPECT_EQ(lastAddressOf(*this, "neighbour-pc"), "203.0.113.6");
    ASSERT_EQ(enrolVia(*this, proxy, {}, acmeKey, "proxy-own-pc").Status, 200) << "nor is the proxy itself held back";
    EXPECT_EQ(lastAddressOf(*this, "proxy-own-pc"), proxy);

    const auto signedIn = signInVia(*this, proxy, {{"X-Forwarded-For", "203.0.113.8"}});
    ASSERT_EQ(signedIn.Status, 200) << signedIn.Body;
    const auto audit = cliJson({"audit", "list", "--limit", "1"});
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].value("address", ""), "203.0.113.8");
    EXPECT_EQ(audit[0].value("action", ""), "sign-in");

    const auto log = server.stop();
    EXPECT_NE(log.find("enrolment limited: refused=20 within=600s address=203.0.113.5\n"), std::string::npos) << log;
    EXPECT_NE(log.find("enrolment: machine=\"neighbour-pc\" host=\"VIA-PROXY\" address=203.0.113.6\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string("enrolment limited: refused=20 within=600s address=") + proxy + "\n"), std::string::npos)
        << "the proxy's own address was never turned away";
}

// The right-most hop that is not a proxy of ours is the client, whatever a client
// wrote to the left of it; a hop that is not an address leaves the proxy's own.
TEST_P(Hostile, AForwardedChainIsReadFromTheRight) {
    const std::string huge(6000, '7');
    const struct {
        const char* machine;
        Headers headers;
        std::string seen;
    } cases[] = {
        {"forged-left-pc", {{"X-Forwarded-For", "198.51.100.66, 203.0.113.7"}}, "203.0.113.7"},
        {"two-proxies-pc", {{"X-Forwarded-For", "198.51.100.66, 203.0.113.9, 127.0.9.5"}}, "203.0.113.9"},
        {"two-headers-pc", {{"X-Forwarded-For", "198.51.100.66"}, {"X-Forwarded-For", "203.0.113.10"}}, "203.0.113.10"},
        {"ipv6-client-pc", {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7"},
        {"garbage-pc", {{"X-Forwarded-For", "<script>alert(1)</script>"}}, proxy},
        {"port-pc", {{"X-Forwarded-For", "203.0.113.11:4711"}}, proxy},
        {"empty-pc", {{"X-Forwarded-For", ""}}, proxy},
        {"huge-left-pc", {{"X-Forwarded-For", huge + ", 203.0.113.12"}}, "203.0.113.12"},
        {"huge-garbage-pc", {{"X-Forwarded-For", huge}}, proxy},
    };
    for (const auto& c : cases) {
        const auto reply = enrolVia(*this, proxy, c.headers, acmeKey, c.machine);
        ASSERT_EQ(reply.Status, 200) << c.machine << ": " << reply.Body;
        EXPECT_EQ(lastAddressOf(*this, c.machine), c.seen) << c.machine;
    }
    const auto log = server.stop();
    EXPECT_EQ(log.find("198.51.100.66"), std::string::npos) << "a forged hop reached the log";
    EXPECT_EQ(log.find("<script>"), std::string::npos);
}

// Past the listener's bound on a header, the request is refused whole, and the
// server goes on serving.
TEST_P(Hostile, AnOversizedForwardedForIsRefusedAndHarmless) {
    const auto before = world();
    const std::string hops = [] {
        std::string text;
        while (text.size() < 200 * 1024) text += "198.51.100.1, ";
        return text + "203.0.113.13";
    }();
    const auto reply = enrolVia(*this, proxy, {{"X-Forwarded-For", hops}}, acmeKey, "oversized-pc");
    EXPECT_EQ(reply.Status, 400) << reply.Head;
    EXPECT_EQ(world(), before) << "nothing enrolled";
    Headers many;
    for (int i = 0; i < 90; ++i) many.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(i + 1));
    ASSERT_EQ(enrolVia(*this, "127.0.0.5", many, acmeKey, "many-headers-pc").Status, 200);
    EXPECT_EQ(lastAddressOf(*this, "many-headers-pc"), "127.0.0.5");
    EXPECT_EQ(agent(acme1, "GET", "/api/jobs.php").Status, 200) << "still serving";
}

// Only a trusted proxy's word makes the session cookie TLS-only, when it is set at
// a sign-in and when it is cleared at a sign-out; a client's own
// X-Forwarded-Proto changes nothing.
TEST_P(Hostile, ForwardedProtoFromAnUntrustedPeerLeavesTheCookie) {
    const auto secure = [](const Reply& reply) {
        EXPECT_EQ(reply.Status, 200) << reply.Body;
        const auto cookie = reply.header("Set-Cookie");
        EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
        return cookie.find("; Secure") != std::string::npos;
    };
    EXPECT_FALSE(secure(signInVia(*this, "127.0.0.3", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", proxy}})));
    EXPECT_TRUE(secure(signInVia(*this, proxy, {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "203.0.113.20"}}, "eli")));
    const auto signOut = [&](const PanelUser& as, const std::string& proto) {
        const Headers headers = {{"Cookie", "velkor_panel=" + as.Cookie}, {"X-CSRF-Token", as.Csrf},
                                 {"X-Forwarded-Proto", proto}, {"X-Forwarded-For", "203.0.113.21"}};
        return exchange(server.port(), "POST", "/panel/api/signout", "", headers, proxy);
    };
    EXPECT_FALSE(secure(signOut(dana, "http")));
    EXPECT_TRUE(secure(signOut(eli, "https")));
}

} // namespace
} // namespace velkor::test
