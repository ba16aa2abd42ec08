/*
 * Turns a database into JSON that does not depend on its engine: first an outline with schema
 * version, row counts and last ids, then pages of rows. readOutline and readPages belong in the
 * same read, because the outline's counts tell readPages how many rows to fetch. For each table a
 * Pager fetches a batch after the last key, and sinkRows splits the batch by size and hands the
 * pages to the sink. outlineFromJson reads the outline back, while CopyLoader takes the pages.
 */
#include "server/backup/logical_copy.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "server/backup/sql_names.h"

namespace velkor::server {
namespace {

// Compared with the raw size of the texts. Numbers, JSON escapes and the doubling by hex are not
// counted, so a written page can be larger.
constexpr std::size_t pageBytes = 4 * 1024 * 1024;

// JSON strings must be UTF-8, so text that toValidUtf8 would alter is kept exact as hex: the
// single byte 255 becomes {"hex": "ff"}. The object form tells it apart from a text that merely
// reads "ff". What is neither a number nor a string becomes null.
json::Value cellToJson(const Value& cell) {
    if (const auto* n = std::get_if<std::int64_t>(&cell)) return *n;
    if (const auto* text = std::get_if<std::string>(&cell)) {
        if (toValidUtf8(*text) == *text) return *text;
        return json::Value{{"hex", hexLower(*text)}};
    }
    return nullptr;
}

// The last id handed out, which can be above the highest one present once rows have been deleted.
// SQLite keeps it for AUTOINCREMENT tables that have had a row; where no counter is found the
// answer is 0.
Result<std::int64_t> lastId(Session& session, Engine engine, const TableColumns& table) {
    if (engine == Engine::sqlite) {
        auto row = session.one("SELECT seq FROM sqlite_sequence WHERE name = ?", {table.Name});
        if (!row) return fail(row.error());
        return *row ? (*row)->integer(0) : 0;
    }
    // pg_get_serial_sequence gives schema and sequence as one text, quoted where needed, so the
    // other side is built with quote_ident to match it. A table whose id has no sequence gives
    // null, which matches nothing.
    auto row = session.one("SELECT s.last_value FROM pg_sequences s WHERE quote_ident(s.schemaname) || '.' || "
                           "quote_ident(s.sequencename) = pg_get_serial_sequence(?, 'id')",
                           {table.Name});
    if (!row) return fail(row.error());
    return *row ? (*row)->integer(0) : 0;
}

bool hasId(const TableColumns& table) {
    return std::find(table.Columns.begin(), table.Columns.end(), "id") != table.Columns.end();
}

Result<TableColumns> tableNamed(const std::vector<TableColumns>& tables, const std::string& name) {
    for (const auto& t : tables) {
        if (t.Name == name) return t;
    }
    return fail("the table " + name + " went away during the copy");
}

// The next page of table after the key of the last row read (none: the first).
// Without a primary key (no table of the schema lacks one) the rows are ordered
// by every column and paged by offset.
struct Pager {
    // A reference, so the table must outlive the pager; readPages keeps both in the same loop
    // body.
    const TableColumns& Table;
    std::vector<std::size_t> KeyAt; // where the key's columns are among the columns

    // With columns a, b, c and the key (c, a), KeyAt becomes 2, 0. It follows the key's order, not
    // the columns', because page pairs these values with the key's names.
    explicit Pager(const TableColumns& table) : Table(table) {
        for (const auto& k : table.Key) {
            KeyAt.push_back(static_cast<std::size_t>(
                std::find(table.Columns.begin(), table.Columns.end(), k) - table.Columns.begin()));
        }
    }

    Result<std::vector<Row>> page(Session& session, const std::optional<Row>& last, std::int64_t offset) const {
        auto sql = "SELECT " + quotedList(Table.Columns) + " FROM " + quotedName(Table.Name);
        if (Table.Key.empty()) {
            std::string order;
            // Numbers in ORDER BY mean positions in the select list, so three columns give "1, 2,
            // 3". Sorting by all of them keeps the order the same from one query to the next,
            // which paging by offset depends on.
            for (std::size_t i = 1; i <= Table.Columns.size(); ++i) order += (i == 1 ? "" : ", ") + std::to_string(i);
            return session.query(sql + " ORDER BY " + order + " LIMIT ? OFFSET ?", {rowsPerPage, offset});
        }
        Params params;
        if (last) {
            std::string marks;
            for (const auto at : KeyAt) {
                marks += marks.empty() ? "?" : ", ?";
                params.push_back(last->values[at]);
            }
            // Compares whole keys from left to right: after (1, 5) come (1, 6) and (2, 0), but not
            // (1, 5) again. So no row is read twice or skipped, and the rows already read need not
            // be counted off as with an offset.
            sql += " WHERE (" + quotedList(Table.Key) + ") > (" + marks + ")";
        }
        // Parameters go by position, so the limit is added after the key's values, just as its
        // mark stands last in the statement.
        params.push_back(rowsPerPage);
        return session.query(sql + " ORDER BY " + quotedList(Table.Key) + " LIMIT ?", params);
    }
};

// Rows of large texts (an audit entry naming thousands of hardware IDs) make
// pages of fewer rows, so that no page grows past a few MiB.
Result<void> sinkRows(const std::string& table, const std::vector<std::string>& columns, const std::vector<Row>& rows,
                      const PageSink& sink) {
    // A fresh page repeats the table and the columns, so each page can be loaded without the one
    // before it.
    const auto empty = [&] { return json::Value{{"table", table}, {"columns", columns}, {"rows", json::Value::array()}}; };
    auto page = empty();
    std::size_t bytes = 0;
    for (const auto& row : rows) {
        json::Value cells = json::Value::array();
        for (const auto& cell : row.values) {
            if (const auto* text = std::get_if<std::string>(&cell)) bytes += text->size();
            cells.push_back(cellToJson(cell));
        }
        page["rows"].push_back(std::move(cells));
        // Tested after the row is added, so a row is not split and a page may pass the limit by
        // its last row. With rows of 3 MiB the first leaves 3, the second makes 6, and the page
        // goes out with two rows.
        if (bytes >= pageBytes) {
            if (auto sunk = sink(page); !sunk) return sunk;
            page = empty();
            bytes = 0;
        }
    }
    // The last row may have just filled a page; no empty one is sent after it.
    if (page["rows"].empty()) return {};
    return sink(page);
}

} // namespace

json::Value outlineToJson(const CopyOutline& outline) {
    json::Value tables = json::Value::array();
    for (const auto& t : outline.Tables) tables.push_back({{"name", t.Name}, {"rows", t.Rows}});
    json::Value sequences = json::Value::object();
    for (const auto& [name, last] : outline.Sequences) sequences[name] = last;
    return {{"schemaVersion", outline.SchemaVersion}, {"tables", tables}, {"sequences", sequences}};
}

// Checks types before taking values, so damage gives an error and not a partial outline. Sequences
// may be absent, and the loader then goes by the highest ids, but one that is present with a value
// other than an integer is refused.
Result<CopyOutline> outlineFromJson(const json::Value& value) {
    const auto bad = [] { return fail("the backup's outline of the database is damaged"); };
    if (!value.is_object() || !value.contains("schemaVersion") || !value["schemaVersion"].is_number_integer() ||
        !value.contains("tables") || !value["tables"].is_array()) {
        return bad();
    }
    CopyOutline outline{.SchemaVersion = value["schemaVersion"].get<std::int64_t>(), .Tables = {}, .Sequences = {}};
    for (const auto& t : value["tables"]) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string() || !t.contains("rows") ||
            !t["rows"].is_number_integer() || t["rows"].get<std::int64_t>() < 0) {
            return bad();
        }
        outline.Tables.push_back({.Name = t["name"].get<std::string>(), .Rows = t["rows"].get<std::int64_t>()});
    }
    if (value.contains("sequences") && value["sequences"].is_object()) {
        for (const auto& [name, last] : value["sequences"].items()) {
            if (!last.is_number_integer()) return bad();
            outline.Sequences[name] = last.get<std::int64_t>();
        }
    }
    return outline;
}

Result<CopyOutline> readOutline(Session& session, Engine engine) {
    auto version = session.one("SELECT COALESCE(MAX(version), 0) FROM schema_versions", {});
    if (!version) return fail(version.error());
    CopyOutline outline{.SchemaVersion = (*version)->integer(0), .Tables = {}, .Sequences = {}};
    auto tables = listTables(session, engine);
    if (!tables) return fail(tables.error());
    for (const auto& t : *tables) {
        auto count = session.one("SELECT COUNT(*) FROM " + quotedName(t.Name), {});
        if (!count) return fail(count.error());
        outline.Tables.push_back({.Name = t.Name, .Rows = (*count)->integer(0)});
        if (!hasId(t)) continue;
        auto last = lastId(session, engine, t);
        if (!last) return fail(last.error());
        // A counter at 0 is left out of the outline, and CopyLoader::finish treats an absent one
        // as 0.
        if (*last > 0) outline.Sequences[t.Name] = *last;
    }
    return outline;
}

Result<void> readPages(Session& session, Engine engine, const CopyOutline& outline, const PageSink& sink) {
    auto tables = listTables(session, engine);
    if (!tables) return fail(tables.error());
    for (const auto& wanted : outline.Tables) {
        auto table = tableNamed(*tables, wanted.Name);
        if (!table) return fail(table.error());
        const Pager pager(*table);
        std::optional<Row> last;
        // read measures progress and is also the offset for a table without a key. A table counted
        // as empty is not queried and gives no page.
        for (std::int64_t read = 0; read < wanted.Rows;) {
            auto rows = pager.page(session, last, read);
            if (!rows) return fail(rows.error());
            if (rows->empty()) break; // the loader finds the count short
            read += static_cast<std::int64_t>(rows->size());
            if (auto sunk = sinkRows(table->Name, table->Columns, *rows, sink); !sunk) return sunk;
            // The key of this row is where the next query starts; without moving it on, the same
            // batch would be fetched again.
            last = rows->back();
        }
    }
    return {};
}

} // namespace velkor::server
