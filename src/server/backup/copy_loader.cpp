/*
 * Loads pages of rows into an empty database of either engine and checks that the promised number
 * arrived. start compares the schema version, makes sure the database has no rows and notes its
 * tables and columns. load checks a page against those and inserts it with one statement, and
 * finish compares the counts with the outline and sets the id counters. Names from the backup
 * enter SQL text only after matching a table or column the database itself reported; values are
 * bound as parameters.
 */
#include <algorithm>
#include <set>

#include "base/json.h"
#include "server/backup/logical_copy.h"
#include "server/backup/sql_names.h"
#include "server/storage/schema.h"

namespace velkor::server {
namespace {

// Turns two digits into one byte: "4f" gives 4 * 16 + 15 = 79. The odd length is refused first, so
// the loop finds a full pair at each step. Uppercase is refused, as the writing side uses
// lowercase.
Result<std::string> unhex(std::string_view hex) {
    if (hex.size() % 2 != 0) return fail("odd hex");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int byte = 0;
        for (const char c : hex.substr(i, 2)) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return fail("bad hex");
            byte = byte * 16 + digit;
        }
        out += static_cast<char>(byte);
    }
    return out;
}

// The reverse of cellToJson in logical_copy.cpp. Fractions, booleans and other objects have no
// counterpart there and are refused, and bad hex drops through to the same error.
Result<Value> cellFromJson(const json::Value& cell) {
    if (cell.is_null()) return Value{};
    if (cell.is_number_integer()) return Value{cell.get<std::int64_t>()};
    if (cell.is_string()) return Value{cell.get<std::string>()};
    if (cell.is_object() && cell.size() == 1 && cell.contains("hex") && cell["hex"].is_string()) {
        auto bytes = unhex(cell["hex"].get<std::string>());
        if (bytes) return Value{std::move(*bytes)};
    }
    return fail("a value of the backup is neither a number, a text nor empty");
}

// The page may name fewer columns than the table has, and the insert then leaves the others to
// their defaults. A name the table lacks, or one given twice, is refused.
Result<std::vector<std::string>> pageColumns(const json::Value& page, const std::vector<std::string>& known) {
    if (!page.contains("columns") || !page["columns"].is_array() || page["columns"].empty()) {
        return fail("a page of the backup names no columns");
    }
    std::vector<std::string> columns;
    std::set<std::string> seen;
    for (const auto& c : page["columns"]) {
        if (!c.is_string() || std::find(known.begin(), known.end(), c.get<std::string>()) == known.end() ||
            !seen.insert(c.get<std::string>()).second) {
            return fail("a page of the backup names a column this database does not have");
        }
        columns.push_back(c.get<std::string>());
    }
    return columns;
}

// Lays the values out row after row, the order in which load writes its question marks. With 3
// columns, the first value of the second row is parameter 3, counted from 0. A row of another
// width would shift all values after it, so it is refused.
Result<Params> pageParams(const json::Value& rows, std::size_t width) {
    Params params;
    for (const auto& row : rows) {
        if (!row.is_array() || row.size() != width) return fail("a row of the backup has the wrong number of values");
        for (const auto& cell : row) {
            auto value = cellFromJson(cell);
            if (!value) return fail(value.error());
            params.push_back(std::move(*value));
        }
    }
    return params;
}

// Rows arrive with their ids given, which does not move a PostgreSQL sequence, so the next insert
// would collide with them. The backup's last id can also lie above the highest row when the newest
// rows were deleted: with 12 recorded and 9 the highest present, the next id is 13, and 10 to 12
// are not handed out again.
Result<void> setSequence(Session& session, Engine engine, const std::string& table, std::int64_t last) {
    auto highest = session.one("SELECT COALESCE(MAX(id), 0) FROM " + quotedName(table), {});
    if (!highest) return fail(highest.error());
    last = std::max(last, (*highest)->integer(0));
    // Without rows or a recorded id the counter keeps its fresh state; setval would refuse 0 for
    // an ordinary sequence.
    if (last <= 0) return {};
    if (engine == Engine::postgres) {
        return session.exec("SELECT setval(pg_get_serial_sequence(?, 'id')::regclass, ?)", {table, last});
    }
    // sqlite_sequence has no unique key on name, and the inserts may have put a row there already,
    // so the old row goes before the new one is added.
    if (auto gone = session.exec("DELETE FROM sqlite_sequence WHERE name = ?", {table}); !gone) return gone;
    return session.exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", {table, last});
}

} // namespace

Result<CopyLoader> CopyLoader::start(Database& db, const CopyOutline& outline) {
    // An older schema is let through; its tables are checked below and its columns page by page.
    if (outline.SchemaVersion > schemaVersion()) {
        return fail("the backup was made by a newer velkor-server (schema " + std::to_string(outline.SchemaVersion) +
                    "); restore it with that version or a later one");
    }
    CopyLoader loader(db, outline);
    auto checked = db.read([&](Session& session) -> Result<void> {
        auto tables = listTables(session, db.engine());
        if (!tables) return fail(tables.error());
        // Goes through the database's own tables, not the outline's, so rows in a table the backup
        // does not mention also count as not empty.
        for (const auto& t : *tables) {
            auto any = session.one("SELECT 1 FROM " + quotedName(t.Name) + " LIMIT 1", {});
            if (!any) return fail(any.error());
            if (*any) return fail("the database is not empty (its table " + t.Name + " has rows): give an empty one");
            loader.columns_[t.Name] = t.Columns;
        }
        return {};
    });
    if (!checked) return fail(checked.error());
    // Found here, before the first row is written, instead of at the page that brings the table.
    for (const auto& t : outline.Tables) {
        if (!loader.columns_.contains(t.Name)) return fail("the backup holds a table this version does not know: " + t.Name);
    }
    return loader;
}

Result<void> CopyLoader::load(const json::Value& page) {
    if (!page.is_object() || !page.contains("table") || !page["table"].is_string() || !page.contains("rows") ||
        !page["rows"].is_array() || page["rows"].size() > static_cast<std::size_t>(rowsPerPage)) {
        return fail("a page of the backup is damaged");
    }
    const auto table = page["table"].get<std::string>();
    const auto known = columns_.find(table);
    if (known == columns_.end()) return fail("the backup holds a table this version does not know: " + table);
    auto columns = pageColumns(page, known->second);
    if (!columns) return fail(columns.error());
    auto params = pageParams(page["rows"], columns->size());
    if (!params) return fail(params.error());
    const auto rows = page["rows"].size();
    // An INSERT needs at least one row after VALUES, so an empty page is accepted without a
    // statement.
    if (rows == 0) return {};
    std::string one = "(";
    for (std::size_t i = 0; i < columns->size(); ++i) one += i == 0 ? "?" : ", ?";
    one += ")";
    std::string sql = "INSERT INTO " + quotedName(table) + " (" + quotedList(*columns) + ") VALUES " + one;
    // Two columns and three rows give (?, ?), (?, ?), (?, ?) and six parameters.
    for (std::size_t r = 1; r < rows; ++r) sql += ", " + one;
    if (auto written = db_->write([&](Session& session) { return session.exec(sql, *params); }); !written) {
        return fail(wrap("restoring the table " + table, written.error()));
    }
    // Counted after the write has succeeded, so finish compares rows that are in the database.
    loaded_[table] += static_cast<std::int64_t>(rows);
    return {};
}

Result<void> CopyLoader::finish() {
    for (const auto& t : outline_.Tables) {
        // A table for which no page came reads as 0 here. Too many rows fail as well as too few.
        if (loaded_[t.Name] != t.Rows) {
            return fail("the backup is incomplete: the table " + t.Name + " has " + std::to_string(loaded_[t.Name]) +
                        " of its " + std::to_string(t.Rows) + " rows");
        }
    }
    return db_->write([&](Session& session) -> Result<void> {
        // Covers the database's tables that have an id column, also those without a recorded last
        // id. For these 0 is passed, and setSequence falls back on the highest id present.
        for (const auto& [table, columns] : columns_) {
            if (std::find(columns.begin(), columns.end(), "id") == columns.end()) continue;
            const auto last = outline_.Sequences.contains(table) ? outline_.Sequences.at(table) : 0;
            if (auto set = setSequence(session, db_->engine(), table, last); !set) return set;
        }
        return {};
    });
}

} // namespace velkor::server
