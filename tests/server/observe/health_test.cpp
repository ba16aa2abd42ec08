// GET /healthz of the real server: 503 naming the part that fails while the
// package store or the database is out of reach, 200 once it is back, and no
// file left behind by the checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../hostile/hostile_fixture.h"
#include "platform/fs.h"
#include "support/children.h"
#include "support/support_server.h"
#include "support/temp_dir.h"

#ifndef VELKOR_POSTGRES_SCRIPT
#error "the build names the test PostgreSQL server's script"
#endif

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

// Asks until the answer has that status, for at most a minute: a check's outcome
// is answered again for a second, and a loaded machine may take longer.
Reply healthOnceItIs(int port, int status) {
    Reply reply;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        reply = exchange(port, "GET", "/healthz");
        if (reply.Status == status) return reply;
        std::this_thread::sleep_for(100ms);
    }
    return reply;
}

std::vector<std::string> filesUnder(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        files.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::ranges::sort(files);
    return files;
}

class ServerHealth : public Hostile {};

TEST_P(ServerHealth, NamesAPackageStoreOutOfReachAndLeavesNoFileBehind) {
    const auto store = platform::joinPath(server.dataFolder(), "packages");
    const auto before = filesUnder(store);
    const auto well = exchange(server.port(), "GET", "/healthz");
    EXPECT_EQ(well.Status, 200);
    EXPECT_EQ(well.Body, "database: ok\npackage store: ok\n");

    const auto aside = store + ".aside";
    ASSERT_TRUE(platform::renameReplacing(store, aside));
    ASSERT_TRUE(platform::writeFile(store, "not a folder"));
    const auto failing = healthOnceItIs(server.port(), 503);
    EXPECT_EQ(failing.Status, 503);
    EXPECT_EQ(failing.Body, "database: ok\npackage store: failing\n");

    ASSERT_TRUE(platform::removeFile(store));
    ASSERT_TRUE(platform::renameReplacing(aside, store));
    EXPECT_EQ(healthOnceItIs(server.port(), 200).Status, 200);
    EXPECT_EQ(filesUnder(store), before);
    const auto log = server.stop();
    EXPECT_NE(log.find("health: package store failing: "), std::string::npos) << log;
    EXPECT_NE(log.find("health: package store ok again"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerHealth, ::testing::Values(server::Engine::sqlite, server::Engine::postgres),
                         [](const ::testing::TestParamInfo<server::Engine>& info) { return engineName(info.param); });

// A PostgreSQL server of this test's own, since it is stopped while the support
// server runs.
class OwnPostgres {
public:
    OwnPostgres() {
        ok_ = script("start") == 0;
        if (ok_) url_ = platform::readFile(platform::joinPath(link_, "url")).value_or("");
        while (!url_.empty() && url_.back() == '\n') url_.pop_back();
    }
    ~OwnPostgres() { (void)script("stop"); }
    OwnPostgres(const OwnPostgres&) = delete;
    OwnPostgres& operator=(const OwnPostgres&) = delete;

    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] int script(const std::string& command) const {
        return static_cast<int>(
            runToEnd(platform::ChildSpec{.program = VELKOR_POSTGRES_SCRIPT, .args = {command, link_}}, 120s).exitCode);
    }

private:
    TempDir dir_;
    std::string link_ = dir_.file("postgres");
    bool ok_ = false;
    std::string url_;
};

TEST(ServerHealthPostgres, FailsWhileTheDatabaseIsStoppedAndRecoversWhenItIsBack) {
    OwnPostgres postgres;
    ASSERT_FALSE(postgres.url().empty());
    SupportServer server({}, postgres.url());
    ASSERT_FALSE(server.url().empty());
    EXPECT_EQ(exchange(server.port(), "GET", "/healthz").Status, 200);

    ASSERT_EQ(postgres.script("pause"), 0);
    const auto failing = healthOnceItIs(server.port(), 503);
    EXPECT_EQ(failing.Status, 503);
    EXPECT_EQ(failing.Body, "database: failing\npackage store: ok\n");

    ASSERT_EQ(postgres.script("resume"), 0);
    const auto back = healthOnceItIs(server.port(), 200);
    EXPECT_EQ(back.Status, 200);
    EXPECT_EQ(back.Body, "database: ok\npackage store: ok\n");
    const auto log = server.stop();
    EXPECT_NE(log.find("health: database failing: "), std::string::npos) << log;
    EXPECT_NE(log.find("health: database ok again"), std::string::npos) << log;
}

} // namespace
} // namespace velkor::test
