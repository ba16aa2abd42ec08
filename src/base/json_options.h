#pragma once
// Member options of the JSON record mapping (see base/json.h), kept apart so that
// record headers need not include the JSON library.

namespace velkor::json {

enum Option : unsigned {
    none = 0,
    omitEmpty = 1u << 0,   // leave the member out when empty, false or zero
    emptyAsArray = 1u << 1 // write an empty list as [] instead of null
};

} // namespace velkor::json
