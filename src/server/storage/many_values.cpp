#include "server/storage/many_values.h"

#include <algorithm>
#include <iterator>

namespace velkor::server {
namespace {

// Values a statement binds at the most; well below both engines' limits.
constexpr std::size_t valuesPerStatement = 900;

std::string group(std::size_t n) {
    std::string text = "(";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ", ?";
    return text + ")";
}

std::string placeholders(Placeholders shape, std::size_t rows, std::size_t width) {
    if (shape == Placeholders::list) return group(rows * width);
    std::string text;
    const auto one = group(width);
    for (std::size_t i = 0; i < rows; ++i) text += (i == 0 ? "" : ", ") + one;
    return text;
}

} // namespace

Result<std::vector<Row>> queryMany(Session& session, const ManyValues& statement, const std::vector<Value>& values) {
    const std::size_t width = std::max<std::size_t>(statement.Width, 1);
    const std::size_t rows = values.size() / width;
    const std::size_t rowsPerChunk = std::max<std::size_t>(valuesPerStatement / width, 1);
    std::vector<Row> all;
    for (std::size_t first = 0; first < rows; first += rowsPerChunk) {
        const std::size_t n = std::min(rowsPerChunk, rows - first);
        Params params = statement.Leading;
        params.insert(params.end(), values.begin() + static_cast<std::ptrdiff_t>(first * width),
                      values.begin() + static_cast<std::ptrdiff_t>((first + n) * width));
        const auto sql = std::string(statement.Before) + placeholders(statement.Shape, n, width) +
                         std::string(statement.After);
        auto got = session.query(sql, params);
        if (!got) return fail(got.error());
        std::ranges::move(*got, std::back_inserter(all));
    }
    return all;
}

} // namespace velkor::server
