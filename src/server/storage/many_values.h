#pragma once
// Statements over many values at once: a multi-row insert, or an IN list, run a
// chunk at a time so that no statement passes the engines' parameter limits. Only
// the count of placeholders is built into the SQL text, never a value.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/storage/database.h"

namespace velkor::server {

enum class Placeholders {
    rows, // "(?, ?), (?, ?)": groups of width, for VALUES
    list, // "(?, ?, ?)": one group, for IN
};

struct ManyValues {
    std::string_view Before; // SQL up to the placeholders
    std::string_view After;  // SQL after them
    Placeholders Shape = Placeholders::rows;
    std::size_t Width = 1;   // values per row
    Params Leading;          // parameters before each chunk's values
};

// Runs the statement once per chunk of values (Width values to a row) and returns
// every row that the runs returned, in order.
[[nodiscard]] Result<std::vector<Row>> queryMany(Session& session, const ManyValues& statement,
                                                 const std::vector<Value>& values);

} // namespace velkor::server
