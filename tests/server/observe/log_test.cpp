// The server's log as an operator reads it: the start names the engine, the data
// folder and the listen address; a 500 names its cause; refused sign-ins are
// lines that the shipped fail2ban filter reads.

#include <gtest/gtest.h>

#include <regex>

#include "../hostile/hostile_fixture.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "scrape.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

class ServerLog : public Hostile {};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_P(ServerLog, TheStartNamesTheEngineTheDataAndTheAddress) {
    const auto log = server.stop();
    const std::string engine = GetParam() == server::Engine::postgres ? "postgresql" : "sqlite";
    const std::regex start("velkor-server \\S+ started: engine=" + engine + " data=\"" + server.dataFolder() +
                           "\" listen=http://127\\.0\\.0\\.1:" + std::to_string(server.port()) + "\n");
    EXPECT_TRUE(std::regex_search(log, start)) << log;
}

TEST_P(ServerLog, APackageFileMissingFromTheStoreIsA500WithItsCause) {
    // The content SetUp stored as acme's package.
    platform::Sha256 hash;
    hash.update("MZ driver of acme");
    const auto sha256 = platform::toHex(hash.finish());
    const auto file = platform::joinPath(server.dataFolder(), "packages/" + sha256.substr(0, 2) + "/" + sha256);
    ASSERT_TRUE(platform::removeFile(file));
    EXPECT_EQ(agent(acme1, "GET", "/api/package.php?id=" + acmePackage).Status, 500);
    const auto log = server.stop();
    EXPECT_NE(log.find("agent api: 500 GET /api/package.php from 127.0.0.1: package " + acmePackage +
                       ": its file is missing from the store: "),
              std::string::npos)
        << log;
}

// Wrong passwords until the account locks and the address is held back: one line
// each, every one of them banned by fail2ban under the client's address, and
// the same counts in the metrics.
TEST_P(ServerLog, RefusedSignInsAreLinesThatFail2banReads) {
    // Until the address is held back (its burst of 20, less what SetUp spent),
    // and once more: a run of refusals is one line. The burst refills on the real
    // clock while slow hashes run, so a loaded machine takes more attempts.
    int refused = 0;
    int held = 0;
    for (int i = 0; i < 200 && held < 2; ++i) {
        const auto status = panel("", "", "POST", "api/signin", R"({"name":"dana","password":"wrong","code":"000000"})").Status;
        EXPECT_TRUE(status == 403 || status == 429) << status;
        (status == 403 ? refused : held) += 1;
    }
    ASSERT_EQ(held, 2);
    EXPECT_GE(refused, 6) << "enough to lock the account";
    const auto samples = samplesOf(exchange(server.port(), "GET", "/metrics").Body);
    EXPECT_EQ(samples.at(R"(velkor_sign_in_failures_total{reason="failed"})") +
                  samples.at(R"(velkor_sign_in_failures_total{reason="locked"})"),
              refused);
    EXPECT_GE(samples.at(R"(velkor_sign_in_failures_total{reason="locked"})"), 1);
    EXPECT_EQ(samples.at(R"(velkor_sign_in_failures_total{reason="throttled"})"), held);

    const auto log = server.stop();
    EXPECT_GE(occurrences(log, "sign-in failed: user=\"dana\" address=127.0.0.1\n"), 1u) << log;
    EXPECT_GE(occurrences(log, "sign-in locked: user=\"dana\" address=127.0.0.1\n"), 1u) << log;
    // One line for the run of two refusals; one more for each earlier run that a
    // refilled token ended (only a loaded machine is slow enough for that).
    const auto throttledLines = occurrences(log, "sign-in throttled: address=127.0.0.1\n");
    EXPECT_GE(throttledLines, 1u) << log;
    EXPECT_LE(throttledLines, static_cast<std::size_t>(held)) << log;
    TempDir dir;
    const auto banned = fail2banAddresses(log, dir.path());
    EXPECT_EQ(banned.Code, 0) << banned.Output;
    EXPECT_EQ(occurrences(banned.Output, "127.0.0.1\n"), refused + throttledLines) << banned.Output;
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerLog, ::testing::Values(server::Engine::sqlite, server::Engine::postgres),
                         [](const ::testing::TestParamInfo<server::Engine>& info) { return engineName(info.param); });

} // namespace
} // namespace velkor::test
