#pragma once
// Reading a document whose sender is hostile: parsed, a small text of many tiny
// values ("[0,0,0,…]") costs some forty times its size, so a reader that knows how
// many values a record can hold says so, and the document is refused as soon as it
// passes them, before the rest is built. Otherwise as json::parse and unmarshal.

#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace velkor::json {

// The cause of a refusal for passing maxValues.
inline const Error errTooManyValues{"json: too many values"};

// As parse, refusing (errTooManyValues) a document of more than maxValues values:
// scalars, arrays and objects, at any depth, object keys not counted.
[[nodiscard]] Result<Value> parseBounded(std::string_view text, std::size_t maxValues);

template <class T>
[[nodiscard]] Result<void> unmarshalBounded(std::string_view text, T& out, std::size_t maxValues) {
    auto value = parseBounded(text, maxValues);
    if (!value) return fail(value.error());
    return decodeValue(*value, out);
}

} // namespace velkor::json
