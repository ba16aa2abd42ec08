#include "server/storage/database.h"

#include "server/storage/engines.h"

namespace velkor::server {

bool Row::isNull(std::size_t column) const { return std::holds_alternative<std::monostate>(values.at(column)); }

std::int64_t Row::integer(std::size_t column) const {
    const auto& value = values.at(column);
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
    if (const auto* text = std::get_if<std::string>(&value)) {
        try {
            return std::stoll(*text);
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

std::string Row::text(std::size_t column) const {
    const auto& value = values.at(column);
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    return {};
}

Result<void> Session::exec(std::string_view sql, const Params& params) {
    auto rows = query(sql, params);
    if (!rows) return fail(rows.error());
    return {};
}

Result<std::optional<Row>> Session::one(std::string_view sql, const Params& params) {
    auto rows = query(sql, params);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return std::optional<Row>{};
    return std::optional<Row>{std::move(rows->front())};
}

Result<std::unique_ptr<Database>> openDatabase(const std::string& url) {
    if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return openPostgres(url);
    constexpr std::string_view sqliteScheme = "sqlite:";
    if (url.starts_with(sqliteScheme)) return openSqlite(url.substr(sqliteScheme.size()));
    if (url.find("://") != std::string::npos) return fail("unknown database URL: " + url);
    return openSqlite(url);
}

} // namespace velkor::server
