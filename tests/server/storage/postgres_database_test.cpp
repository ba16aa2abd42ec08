// What only the PostgreSQL engine has: a pool of connections to a server that may
// drop them, column types of its own, conflicts between processes, and a URL that
// may carry a password.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/database.h"
#include "support/test_database.h"

namespace velkor::server {
namespace {

using test::TestDatabase;

class PostgresTest : public testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<TestDatabase>(Engine::postgres);
        auto opened = openDatabase(scratch_->url());
        ASSERT_TRUE(opened) << opened.error().text();
        db_ = std::move(*opened);
        auto made = db_->write([](Session& session) {
            return session.script("CREATE TABLE items (k TEXT PRIMARY KEY, n BIGINT);"
                                  "INSERT INTO items VALUES ('one', 0), ('two', 0)");
        });
        ASSERT_TRUE(made) << made.error().text();
    }

    void TearDown() override { db_.reset(); }

    // The first row of a statement run in a read.
    Result<Row> first(Database& db, const std::string& sql) {
        std::optional<Row> row;
        auto read = db.read([&](Session& session) -> Result<void> {
            auto found = session.one(sql, {});
            if (!found) return fail(found.error());
            row = *found;
            return {};
        });
        if (!read) return fail(read.error());
        if (!row) return fail("no row from " + sql);
        return *row;
    }

    std::unique_ptr<TestDatabase> scratch_;
    std::unique_ptr<Database> db_;
};

// Integers and flags come back as numbers, everything else as its text.
TEST_F(PostgresTest, ColumnTypesBecomeIntegersOrTexts) {
    struct Case {
        const char* expression;
        Value expected;
    };
    const std::vector<Case> cases = {
        {"7::smallint", std::int64_t{7}},
        {"-8::integer", std::int64_t{-8}},
        {"9223372036854775807::bigint", std::int64_t{9223372036854775807}},
        {"true", std::int64_t{1}},
        {"false", std::int64_t{0}},
        {"1.50::numeric", std::string("1.50")},
        {"'x'::varchar", std::string("x")},
        {"NULL::bigint", std::monostate{}},
        {"''::text", std::string()},
    };
    for (const auto& c : cases) {
        auto row = first(*db_, std::string("SELECT ") + c.expression);
        ASSERT_TRUE(row) << c.expression << ": " << row.error().text();
        ASSERT_EQ(row->values.size(), 1U);
        EXPECT_EQ(row->values[0], c.expected) << c.expression;
    }
}

TEST_F(PostgresTest, APlaceholderCountThatDoesNotMatchIsRefused) {
    auto read = db_->read([](Session& session) { return session.exec("SELECT ?, ?", {std::int64_t{1}}); });
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find("2 placeholders for 1 parameters"), std::string::npos) << read.error().text();
}

// PostgreSQL turns the COMMIT of a transaction that had a failed statement into a
// rollback; a work that carried on must hear that nothing was written.
TEST_F(PostgresTest, AWorkThatIgnoresAFailedStatementIsNotToldItWrote) {
    auto written = db_->write([](Session& session) -> Result<void> {
        if (auto ok = session.exec("UPDATE items SET n = 1 WHERE k = 'one'", {}); !ok) return ok;
        (void)session.exec("INSERT INTO items VALUES ('one', 2)", {});
        return {};
    });
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find("rolled back"), std::string::npos) << written.error().text();
    auto row = first(*db_, "SELECT n FROM items WHERE k = 'one'");
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->integer(0), 0);
}

TEST_F(PostgresTest, AReadCannotWrite) {
    auto read = db_->read([](Session& session) { return session.exec("UPDATE items SET n = 3", {}); });
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find("read-only"), std::string::npos) << read.error().text();
}

// Connections that the server ended (a restart, an administrator) are replaced
// without the callers seeing an error.
TEST_F(PostgresTest, ConnectionsTheServerEndedAreReplaced) {
    // Fill the pool with several idle connections first.
    std::vector<std::thread> readers;
    std::latch together(4);
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            auto read = db_->read([&](Session& session) -> Result<void> {
                together.arrive_and_wait();
                return session.exec("SELECT 1", {});
            });
            EXPECT_TRUE(read) << read.error().text();
        });
    }
    for (auto& reader : readers) reader.join();

    auto admin = openDatabase(scratch_->url());
    ASSERT_TRUE(admin) << admin.error().text();
    auto ended = first(**admin,
                       "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                       "AND application_name = 'velkor-server'");
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_GE(ended->integer(0), 4);

    auto written = db_->write([](Session& session) { return session.exec("UPDATE items SET n = 4", {}); });
    ASSERT_TRUE(written) << written.error().text();
    auto row = first(*db_, "SELECT SUM(n) FROM items");
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->text(0), "8");
}

// Many more callers than connections: they take turns on at most eight, and
// none is turned away.
TEST_F(PostgresTest, CallersShareAtMostEightConnections) {
    constexpr int callers = 24;
    std::vector<std::thread> threads;
    std::vector<std::int64_t> seen(callers, -1);
    std::latch together(callers);
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            together.arrive_and_wait();
            auto read = db_->read([&](Session& session) -> Result<void> {
                auto row = session.one("SELECT COUNT(*), pg_sleep(0.05) FROM pg_stat_activity "
                                       "WHERE datname = current_database() AND application_name = 'velkor-server'",
                                       {});
                if (!row) return fail(row.error());
                seen[i] = (*row)->integer(0);
                return {};
            });
            EXPECT_TRUE(read) << read.error().text();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto count : seen) {
        EXPECT_GE(count, 1);
        EXPECT_LE(count, 8);
    }
}

// Two writes that lock the same rows in opposite orders deadlock; the server
// aborts one, which runs again and succeeds, so both callers see success. Its
// second run can take the first row back before the winner is woken and lose
// once more, so it may take a third.
TEST_F(PostgresTest, TheLoserOfADeadlockRunsAgain) {
    std::latch bothLocked(2);
    std::atomic<int> runs{0};
    const auto crossing = [&](const std::string& firstKey, const std::string& secondKey, std::int64_t add) {
        return [&, firstKey, secondKey, add](Session& session) -> Result<void> {
            const bool firstRun = runs.fetch_add(1) < 2;
            const std::string sql = "UPDATE items SET n = n + ? WHERE k = ?";
            if (auto ok = session.exec(sql, {add, firstKey}); !ok) return ok;
            if (firstRun) bothLocked.arrive_and_wait();
            return session.exec(sql, {add, secondKey});
        };
    };
    Result<void> a, b;
    std::thread left([&] { a = db_->write(crossing("one", "two", 1)); });
    std::thread right([&] { b = db_->write(crossing("two", "one", 10)); });
    left.join();
    right.join();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_GE(runs.load(), 3);
    EXPECT_LE(runs.load(), 2 + writeAttempts - 1);
    for (const char* key : {"one", "two"}) {
        auto row = first(*db_, std::string("SELECT n FROM items WHERE k = '") + key + "'");
        ASSERT_TRUE(row) << row.error().text();
        EXPECT_EQ(row->integer(0), 11) << key;
    }
}

TEST_F(PostgresTest, TheApplicationNameIsSetUnlessTheUrlGivesOne) {
    struct Case {
        std::string suffix;
        std::string expected;
    };
    const std::vector<Case> cases = {{"", "velkor-server"}, {"&application_name=panel-7", "panel-7"}};
    for (const auto& c : cases) {
        auto db = openDatabase(scratch_->url() + c.suffix);
        ASSERT_TRUE(db) << db.error().text();
        auto row = first(**db, "SELECT current_setting('application_name')");
        ASSERT_TRUE(row) << row.error().text();
        EXPECT_EQ(row->text(0), c.expected);
    }
}

// The server's own words reach the caller; a password in the URL never does.
TEST_F(PostgresTest, AConnectionErrorCarriesLibpqsTextButNoPassword) {
    const std::string password = "pw-5ecret-91";
    auto url = scratch_->url(); // postgresql:///velkor_test_...?host=...
    url.replace(url.find(":///velkor_test_"), 16, "://velkor:" + password + "@/velkor_missing_");
    auto db = openDatabase(url);
    ASSERT_FALSE(db);
    const auto& text = db.error().text();
    EXPECT_NE(text.find("does not exist"), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
}

// Processes that start together on a new database: the lock around the
// migrations lets one create the schema and the others find it made, where
// without it they would collide creating the same tables.
TEST_F(PostgresTest, ManyOpenAtOnceOnANewDatabase) {
    TestDatabase fresh(Engine::postgres);
    std::vector<std::thread> starters;
    std::vector<std::string> errors(6);
    std::latch together(errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
        starters.emplace_back([&, i] {
            together.arrive_and_wait();
            auto db = openDatabase(fresh.url());
            if (!db) errors[i] = db.error().text();
        });
    }
    for (auto& starter : starters) starter.join();
    for (const auto& error : errors) EXPECT_EQ(error, "");
}

} // namespace
} // namespace velkor::server
