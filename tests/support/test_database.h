#pragma once
// A fresh, empty database for one test, on either engine, removed afterwards.
//
// SQLite: a file in a temporary folder. PostgreSQL: a database of its own, with a
// random name, on the test server that the ctest fixture "postgres" starts; the
// environment variable VELKOR_TEST_POSTGRES holds that server's URL or the path
// of a file holding it. Without it a PostgreSQL test fails: every storage test
// must prove both engines, so none is skipped quietly.

#include <iosfwd>
#include <memory>
#include <string>

#include "server/storage/database.h"
#include "support/temp_dir.h"

namespace velkor::test {

class TestDatabase {
public:
    // Throws std::runtime_error, which fails the test, when the database cannot
    // be made.
    explicit TestDatabase(server::Engine engine);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // The URL to hand to openDatabase.
    [[nodiscard]] const std::string& url() const { return url_; }

private:
    std::unique_ptr<TempDir> folder_; // SQLite
    std::string adminUrl_;            // PostgreSQL: the test server's own database
    std::string name_;                // PostgreSQL: the database made for this test
    std::string url_;
};

// The engine's name as the suites print it ("sqlite", "postgres").
std::string engineName(server::Engine engine);

} // namespace velkor::test

namespace velkor::server {
// How GoogleTest prints an engine in a case's name.
void PrintTo(Engine engine, std::ostream* out);
} // namespace velkor::server
