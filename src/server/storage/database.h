#pragma once
// The server's database: one interface, two engines (SQLite embedded, PostgreSQL
// through libpq), chosen by a URL. The store above it writes one SQL dialect that
// both engines accept: "?" placeholders (the PostgreSQL engine numbers them),
// INTEGER for numbers and flags, TEXT for everything else, times as Unix seconds
// in UTC, upserts with ON CONFLICT and ids with RETURNING.
//
// Every value reaches SQL as a bound parameter; SQL text is never built from
// values.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velkor::server {

// A parameter or a column: NULL, an integer or a text.
using Value = std::variant<std::monostate, std::int64_t, std::string>;

struct Row {
    std::vector<Value> values;

    [[nodiscard]] bool isNull(std::size_t column) const;
    // NULL reads as 0 and "", an integer column read as text gives its digits.
    [[nodiscard]] std::int64_t integer(std::size_t column) const;
    [[nodiscard]] std::string text(std::size_t column) const;
};

using Params = std::vector<Value>;

// One connection inside one transaction. Not shared between threads.
class Session {
public:
    virtual ~Session() = default;
    // Runs one statement with its parameters and returns its rows (none for a
    // statement that returns nothing).
    [[nodiscard]] virtual Result<std::vector<Row>> query(std::string_view sql, const Params& params) = 0;
    // Runs statements separated by ";" without parameters (migrations).
    [[nodiscard]] virtual Result<void> script(std::string_view sql) = 0;
    // Holds the lock named key until the transaction ends, waiting while another
    // transaction holds it: for a work that reads a value and writes what follows
    // from it (the next number of a chain) while another process may read the
    // same value. SQLite's writes already run one at a time.
    [[nodiscard]] virtual Result<void> lockUntilEnd(std::int64_t key) = 0;

    [[nodiscard]] Result<void> exec(std::string_view sql, const Params& params);
    // The first row, or nullopt when the statement returned none.
    [[nodiscard]] Result<std::optional<Row>> one(std::string_view sql, const Params& params);
};

// A piece of work inside a transaction; an error undoes all of its writes.
using Work = std::function<Result<void>(Session&)>;

// A work fails with this (wrapped or not) when another transaction took what it
// was about to write, such as the next number of a sequence it keeps itself
// (an insert "ON CONFLICT DO NOTHING" that inserted nothing): write() undoes it
// and runs it again, up to writeAttempts times in all, so that the work reads
// the other's row and goes on from there.
inline const Error errWriteConflict{"the write collided with another one"};
inline constexpr int writeAttempts = 5;

enum class Engine { sqlite, postgres };

class Database {
public:
    virtual ~Database() = default;

    [[nodiscard]] virtual Engine engine() const = 0;

    // Runs work in a write transaction and returns when it is durable. The
    // engine may group the work of several callers into one transaction: each
    // work is still all or nothing (a savepoint of its own), and a failure of one
    // leaves the others' writes standing. A work may run more than once (after
    // errWriteConflict, and on PostgreSQL after a serialization failure or a
    // deadlock), so it must not count on what an earlier run left in its captures.
    [[nodiscard]] virtual Result<void> write(const Work& work) = 0;

    // Runs work in a read transaction that sees one consistent state; many run
    // at once, beside a write.
    [[nodiscard]] virtual Result<void> read(const Work& work) = 0;

    // Writes a consistent copy of the whole database to path while it serves
    // (SQLite only; PostgreSQL is copied with its own tools).
    [[nodiscard]] virtual Result<void> backup(const std::string& path) = 0;
};

// Opens the database that url names, applying the schema's migrations:
//   sqlite:PATH                     the embedded engine (a path without scheme too)
//   postgres://... postgresql://... a PostgreSQL server, as libpq reads the URL
[[nodiscard]] Result<std::unique_ptr<Database>> openDatabase(const std::string& url);

} // namespace velkor::server
