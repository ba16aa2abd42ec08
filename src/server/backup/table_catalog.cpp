/*
 * Asks either engine's own catalogue for a database's tables, with the columns and primary key of
 * each. listTables runs one query for the tables, then two more per table, and its result is what
 * statements over whole tables can be built from. A table or column name that fails isPlainName
 * ends the listing with an error, since such names go into SQL text.
 */
#include "server/backup/logical_copy.h"

#include "server/backup/sql_names.h"

namespace velkor::server {
namespace {

// The catalogue queries differ by engine; what they answer does not. Creation
// order: SQLite's rowid in sqlite_master, PostgreSQL's oid (handed out in order).
constexpr std::string_view sqliteTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!' "
    "AND name <> 'schema_versions' ORDER BY rowid";
constexpr std::string_view sqliteColumns = "SELECT name FROM pragma_table_info(?) ORDER BY cid";
constexpr std::string_view postgresTables =
    "SELECT c.relname::text FROM pg_class c WHERE c.relkind = 'r' "
    "AND c.relnamespace = current_schema()::regnamespace AND c.relname <> 'schema_versions' ORDER BY c.oid";
// pk is 0 for a column outside the key, otherwise its place in the key counted from 1: PRIMARY KEY
// (b, a) gives b, then a, whatever the order of the columns.
constexpr std::string_view sqliteKey = "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk";
// Sorted by place in indkey, because attnum would give the table's column order instead of the
// key's.
constexpr std::string_view postgresKey =
    "SELECT a.attname::text FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
    "WHERE i.indrelid = (quote_ident(current_schema()) || '.' || quote_ident(?))::regclass AND i.indisprimary "
    "ORDER BY array_position(i.indkey::int2[], a.attnum)";
constexpr std::string_view postgresColumns =
    "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() "
    "AND table_name = ? ORDER BY ordinal_position";

} // namespace

Result<std::vector<TableColumns>> listTables(Session& session, Engine engine) {
    const bool sqlite = engine == Engine::sqlite;
    auto names = session.query(sqlite ? sqliteTables : postgresTables, {});
    if (!names) return fail(names.error());
    std::vector<TableColumns> tables;
    for (const auto& row : *names) {
        TableColumns table{.Name = row.text(0), .Columns = {}};
        if (!isPlainName(table.Name)) return fail("the database has a table of an unexpected name: " + table.Name);
        auto columns = session.query(sqlite ? sqliteColumns : postgresColumns, {table.Name});
        if (!columns) return fail(columns.error());
        for (const auto& c : *columns) {
            if (!isPlainName(c.text(0))) return fail("the table " + table.Name + " has a column of an unexpected name");
            table.Columns.push_back(c.text(0));
        }
        auto key = session.query(sqlite ? sqliteKey : postgresKey, {table.Name});
        if (!key) return fail(key.error());
        // Not checked by isPlainName again: a key's columns are among the table's columns, which
        // passed above.
        for (const auto& k : *key) table.Key.push_back(k.text(0));
        tables.push_back(std::move(table));
    }
    return tables;
}

} // namespace velkor::server
