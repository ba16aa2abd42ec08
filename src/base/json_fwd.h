#pragma once
// The JSON value type alone, for headers that only name it (a leaf type's toJson
// and fromJson): the adapter in base/json.h compiles the whole library.

#include <nlohmann/json_fwd.hpp>

namespace velkor::json {

using Value = nlohmann::ordered_json;

} // namespace velkor::json
