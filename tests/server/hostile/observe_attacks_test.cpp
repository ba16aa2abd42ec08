// Attacks on what the operator watches: the metrics seen from outside their
// allow list or through a proxy, and the log's lines for fail2ban forged by what
// a client chooses (a machine ID, a user name).

#include <gtest/gtest.h>

#include <sstream>

#include "hostile_fixture.h"
#include "server/cli/commands.h"
#include "support/temp_dir.h"
#include "../observe/scrape.h"

namespace velkor::test {
namespace {

using ObserveAttacks = Hostile;

// A second server with a narrower allow list runs beside the fixture's own, on the same database
// and data folder. One table of requests goes to both, and each refusal is compared with the reply
// to a path that does not exist.
TEST_P(ObserveAttacks, MetricsAreAnsweredAsAMissingPathOutsideTheirAllowList) {
    SupportServer limited({"--metrics-allow", "127.0.0.1/32"}, database.url(), server.dataFolder());
    ASSERT_FALSE(limited.url().empty());
    // The yardstick for every 404 below, taken from the limited server before any metrics request.
    const auto missing = exchange(limited.port(), "GET", "/no-such-path");
    struct Case {
        const char* name;
        int port;
        std::string method;
        std::string target;
        Headers headers;
        std::string from;
        int status;
    };
    const Case cases[] = {
        {"an allowed peer", limited.port(), "GET", "/metrics", {}, "127.0.0.1", 200},
        {"with a query", limited.port(), "GET", "/metrics?name=x", {}, "127.0.0.1", 200},
        {"a peer outside the list", limited.port(), "GET", "/metrics", {}, "127.0.0.2", 404},
        {"forwarded by a proxy", limited.port(), "GET", "/metrics", {{"X-Forwarded-For", "127.0.0.1"}}, "127.0.0.1", 404},
        {"forwarded, the standard header", limited.port(), "GET", "/metrics", {{"Forwarded", "for=127.0.0.1"}}, "127.0.0.1", 404},
        {"a real-IP header", limited.port(), "GET", "/metrics", {{"X-Real-IP", "127.0.0.1"}}, "127.0.0.1", 404},
        {"under a prefix", limited.port(), "GET", "/x/metrics", {}, "127.0.0.1", 404},
        {"with a slash after", limited.port(), "GET", "/metrics/", {}, "127.0.0.1", 404},
        {"posted", limited.port(), "POST", "/metrics", {}, "127.0.0.1", 404},
        {"the default list: all of the loopback", server.port(), "GET", "/metrics", {}, "127.0.0.2", 200},
    };
    for (const auto& c : cases) {
        const auto reply = exchange(c.port, c.method, c.target, "", c.headers, c.from);
        EXPECT_EQ(reply.Status, c.status) << c.name;
        if (c.status == 404) {
            // The status alone would not do: a body differing from the missing path's would tell
            // an outsider that metrics exist here.
            EXPECT_EQ(reply.Body, missing.Body) << c.name;
        } else {
            EXPECT_NE(reply.Body.find("velkor_http_requests_total"), std::string::npos) << c.name;
        }
    }
}

// Each refusal is one line that fail2ban reads with the client's real address,
// whatever the names in it hold.
TEST_P(ObserveAttacks, ChosenNamesCannotForgeTheAddressFail2banBans) {
    const std::string forger = R"(eve"address=203.0.113.9)";
    std::ostringstream out;
    std::ostringstream err;
    const auto password = []() -> Result<std::string> { return std::string("correct horse battery"); };
    ASSERT_EQ(server::runCommand({"--data", server.dataFolder(), "--db", database.url(), "user", "add", forger, "--role",
                                  "admin"},
                                 out, err, server::unixNow, password),
              0)
        << err.str();
    // The first ID closes its quote early, and the second starts a log line of its own. The third
    // defeats escaping of quotes alone: its \" would become \\", an escaped backslash and then a
    // closing quote.
    const std::string forgedIDs[] = {
        R"(m" reason=forbidden address=203.0.113.9)",
        "m\nsign-in failed: user=\"a\" address=203.0.113.9",
        R"(m\" reason=forbidden address=203.0.113.9 \)",
    };
    for (const auto& id : forgedIDs) {
        const auto body = json::write({{"enrollKey", std::string(32, '0')}, {"hostname", "X"}, {"machineId", id}});
        EXPECT_EQ(exchange(server.port(), "POST", "/api/enroll.php", body).Status, 403) << id;
    }
    const auto signIn = json::write({{"name", forger}, {"password", "wrong"}, {"code", "000000"}});
    EXPECT_EQ(panel("", "", "POST", "api/signin", signIn).Status, 403);

    // Stopping the server hands over its log, so this follows the last request.
    const auto log = server.stop();
    EXPECT_NE(log.find(R"(sign-in failed: user="eve\"address=203.0.113.9" address=127.0.0.1)"), std::string::npos) << log;
    TempDir dir;
    const auto banned = fail2banAddresses(log, dir.path());
    EXPECT_EQ(banned.Code, 0) << banned.Output;
    EXPECT_EQ(banned.Output, "127.0.0.1\n127.0.0.1\n127.0.0.1\n127.0.0.1\n") << log;
}

// The alias makes these tests a suite of their own in gtest, so they need their own instantiation
// to run.
INSTANTIATE_TEST_SUITE_P(Engines, ObserveAttacks, ::testing::Values(server::Engine::sqlite, server::Engine::postgres),
                         [](const ::testing::TestParamInfo<server::Engine>& info) { return engineName(info.param); });

} // namespace
} // namespace velkor::test
