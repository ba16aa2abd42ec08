/*
 * Makes a database for one test and hands out its URL. For SQLite that is a file path in a
 * temporary folder, whose removal is the whole clean-up. For PostgreSQL the constructor finds the
 * test server's URL, creates a randomly named database over a short-lived connection, and derives
 * the URL that points at it. The destructor drops that database through the same administering
 * URL, and a non-empty name_ is what tells it there is one to drop.
 */
#include "support/test_database.h"

#include <libpq-fe.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "support/percent_encoding.h"

namespace velkor::test {
namespace {

constexpr const char* serverVariable = "VELKOR_TEST_POSTGRES";

// For "  ab\n" the first kept index is 2 and the last 3, so the length is 3 - 2 + 1 = 2. Text of
// white space alone gives an empty string.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The variable holds the URL itself, or the file that the fixture wrote it into.
std::string serverUrl() {
    const auto value = platform::getEnv(serverVariable);
    if (!value || value->empty()) {
        throw std::runtime_error(std::string(serverVariable) +
                                 " is not set: run the PostgreSQL tests through ctest, whose fixture \"postgres\" "
                                 "starts a test server, or set it to a server's URL");
    }
    if (value->starts_with("postgres://") || value->starts_with("postgresql://")) return *value;
    std::ifstream file(*value);
    std::stringstream text;
    text << file.rdbuf();
    // A file that did not open leaves its stream failed; one that opened but holds only white
    // space is caught by the second test.
    if (!file || trimmed(text.str()).empty()) {
        throw std::runtime_error(std::string(serverVariable) + " names " + *value +
                                 ", which holds no URL: did the test \"postgres.start\" run and pass?");
    }
    return trimmed(text.str());
}

// The server's URL with another database: every setting the URL gave is kept.
std::string urlWithDatabase(const std::string& url, const std::string& name) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(url.c_str(), &error),
                                                                         &PQconninfoFree);
    if (!options) {
        // libpq leaves the error null when it had no memory for the message.
        std::string text = error != nullptr ? error : "out of memory";
        PQfreemem(error);
        throw std::runtime_error("the test server's URL does not parse: " + trimmed(text));
    }
    std::string out = "postgresql:///" + name;
    char separator = '?';
    for (auto* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr || std::string_view(option->keyword) == "dbname") continue;
        out += separator + std::string(option->keyword) + "=" + percentEncoded(option->val, "/");
        separator = '&';
    }
    return out;
}

// One statement on the test server's own database.
void administer(const std::string& url, const std::string& sql) {
    // libpq returns a connection object even when connecting fails, so it must be finished either
    // way; its error message is read before that.
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(url.c_str()), &PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot reach the PostgreSQL test server: " +
                                 trimmed(PQerrorMessage(connection.get())));
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()), &PQclear);
    // A statement that returns rows reports another status and would throw here, so this takes
    // commands only.
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error(sql + ": " + trimmed(PQresultErrorMessage(result.get())));
    }
}

} // namespace

TestDatabase::TestDatabase(server::Engine engine) {
    if (engine == server::Engine::sqlite) {
        folder_ = std::make_unique<TempDir>();
        url_ = "sqlite:" + folder_->file("velkor.db");
        return;
    }
    auto random = platform::secureRandom(8);
    if (!random) throw std::runtime_error("no random database name: " + random.error().text());
    adminUrl_ = serverUrl();
    // Eight random bytes give 16 hexadecimal digits, so the name has 28 characters. PostgreSQL
    // folds unquoted names to lower case; a name with capitals would no longer match the one in
    // the URL.
    name_ = "velkor_test_" + hexLower(*random);
    administer(adminUrl_, "CREATE DATABASE " + name_);
    url_ = urlWithDatabase(adminUrl_, name_);
}

// FORCE ends the connections that a test left open (a pool still being torn down).
TestDatabase::~TestDatabase() {
    if (name_.empty()) return;
    // An exception leaving a destructor would end the whole test program, so a failed drop is only
    // printed.
    try {
        administer(adminUrl_, "DROP DATABASE " + name_ + " WITH (FORCE)");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test database %s stays behind: %s\n", name_.c_str(), e.what());
    }
}

std::string engineName(server::Engine engine) { return engine == server::Engine::sqlite ? "sqlite" : "postgres"; }

} // namespace velkor::test

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in Engine's own
// namespace.
void velkor::server::PrintTo(Engine engine, std::ostream* out) { *out << test::engineName(engine); }
