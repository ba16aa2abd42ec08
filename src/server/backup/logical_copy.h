#pragma once
// A copy of the whole database as rows, the same on both engines: what a backup
// holds and what a restore or a migration loads into a fresh database of either.
//
// The copy is taken inside one read transaction, so it is one consistent state
// while the server keeps writing. Tables come in the order they were created, so
// that a row only refers to rows of tables loaded before it (and, within a table,
// to rows of smaller id: tables are read in the order of their primary keys, page
// after page from the last key read, so a large table costs no more per page
// than a small one).
//
// Each page is one JSON object:
//   {"table": "machines", "columns": ["id", ...], "rows": [[1, "text", null], ...]}
// an integer as a JSON number, a text as a JSON string, NULL as null; a text that
// is not valid UTF-8 as {"hex": "..."} so that no byte is changed on the way.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "server/storage/database.h"

namespace velkor::server {

// Rows a page holds at most (fewer when their texts are large): bounds what a
// copy holds in memory at once.
inline constexpr std::int64_t rowsPerPage = 500;

struct TableCount {
    std::string Name;
    std::int64_t Rows = 0;
};

// What a copy holds, known before its first page.
struct CopyOutline {
    std::int64_t SchemaVersion = 0;
    std::vector<TableCount> Tables;
    // The last id each table with an id handed out, so that ids are not reused
    // after a restore (rows deleted at the end of a table leave gaps above).
    std::map<std::string, std::int64_t> Sequences;
};

[[nodiscard]] json::Value outlineToJson(const CopyOutline& outline);
[[nodiscard]] Result<CopyOutline> outlineFromJson(const json::Value& value);

// Reads the outline, then every page, all inside the caller's read transaction.
using PageSink = std::function<Result<void>(const json::Value& page)>;
[[nodiscard]] Result<CopyOutline> readOutline(Session& session, Engine engine);
[[nodiscard]] Result<void> readPages(Session& session, Engine engine, const CopyOutline& outline, const PageSink& sink);

// Loads a copy into a database whose tables are all empty. Pages are checked
// against the database's own tables and columns before anything of them is
// written; columns the copy lacks (a copy of an older schema) take their defaults.
class CopyLoader {
public:
    // Refuses a database with any row in it, and a copy of a newer schema.
    [[nodiscard]] static Result<CopyLoader> start(Database& db, const CopyOutline& outline);
    [[nodiscard]] Result<void> load(const json::Value& page);
    // Sets the id sequences and checks that every table got the rows the outline
    // announced.
    [[nodiscard]] Result<void> finish();

private:
    CopyLoader(Database& db, CopyOutline outline) : db_(&db), outline_(std::move(outline)) {}
    Database* db_;
    CopyOutline outline_;
    std::map<std::string, std::vector<std::string>> columns_; // the target's own
    std::map<std::string, std::int64_t> loaded_;
};

// Every table of the database but the schema's own bookkeeping, in the order
// they were created, with their columns.
struct TableColumns {
    std::string Name;
    std::vector<std::string> Columns;
    std::vector<std::string> Key; // the primary key's columns, in its order; empty when none
};
[[nodiscard]] Result<std::vector<TableColumns>> listTables(Session& session, Engine engine);

} // namespace velkor::server
