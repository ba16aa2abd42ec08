#pragma once
// The product's one JSON adapter (nlohmann/json underneath).
//
// Writing: compact, or indented with two spaces; "<", ">", "&", U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 becomes U+FFFD.
// Reading: keys matched exactly first, then without regard to ASCII case; unknown
// keys ignored; missing keys and values of the wrong JSON type leave the field as
// it was (the first type mismatch is still reported); null reads as an empty list.
//
// A record opts in with a function found by argument-dependent lookup that names
// its members in the order they are written:
//     template <class F> void fields(F& f, Config& c) {
//         f("serverUrl", c.ServerURL);
//         f("termsVersion", c.TermsVersion, json::omitEmpty);
//     }
// A leaf type of its own (a timestamp, say) provides  json::Value toJson(const T&)
// and  bool fromJson(const json::Value&, T&)  (false on a value of the wrong type).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_options.h"

namespace velkor::json {

[[nodiscard]] Result<Value> parse(std::string_view text);
[[nodiscard]] std::string write(const Value& value);
[[nodiscard]] std::string writeIndented(const Value& value);

namespace detail {

struct Probe {
    template <class M>
    void operator()(const char*, M&, unsigned = none) {}
};

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class C, class A> struct IsStringMap<std::map<std::string, std::string, C, A>> : std::true_type {};

// The member of object named key: an exact match, else the last case-insensitive one.
[[nodiscard]] const Value* findMember(const Value& object, std::string_view key);

// Collects the first type mismatch of one decode.
struct Decoding {
    std::optional<Error> error;
    void mismatch(const Value& got, std::string_view want, std::string_view key);
};

} // namespace detail

template <class T>
concept Record = requires(T& r, detail::Probe& p) { fields(p, r); };

template <class T>
concept Custom = requires(const T& c, T& m, const Value& v) {
    { toJson(c) } -> std::convertible_to<Value>;
    { fromJson(v, m) } -> std::same_as<bool>;
};

template <class T>
[[nodiscard]] bool isEmpty(const T& v) {
    if constexpr (std::is_arithmetic_v<T>) {
        return v == T{};
    } else if constexpr (detail::IsOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}

template <class T>
[[nodiscard]] Value encode(const T& v, unsigned options = none);

namespace detail {

struct Writer {
    Value object = Value::object();
    template <class M>
    void operator()(const char* key, const M& member, unsigned options = none) {
        if ((options & omitEmpty) && isEmpty(member)) return;
        object[key] = encode(member, options);
    }
};

template <class T>
void decode(const Value& j, T& out, Decoding& d, std::string_view key);

struct Reader {
    const Value& object;
    Decoding& decoding;
    template <class M>
    void operator()(const char* key, M& member, unsigned = none) {
        if (const Value* v = findMember(object, key)) decode(*v, member, decoding, key);
    }
};

template <class T>
void decodeInteger(const Value& j, T& out, Decoding& d, std::string_view key) {
    if (!j.is_number_integer()) return d.mismatch(j, "integer", key);
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return d.mismatch(j, "integer", key);
        out = static_cast<T>(u);
        return;
    }
    const auto s = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return d.mismatch(j, "integer", key);
    } else {
        if (s < 0) return d.mismatch(j, "integer", key);
    }
    out = static_cast<T>(s);
}

template <class T>
void decode(const Value& j, T& out, Decoding& d, std::string_view key) {
    if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return;
        }
        // A value of the wrong type leaves the optional as it was.
        typename T::value_type value = out.value_or(typename T::value_type{});
        const bool hadError = d.error.has_value();
        Decoding local;
        decode(j, value, local, key);
        if (local.error) {
            if (!hadError) d.error = local.error;
            return;
        }
        out = std::move(value);
    } else if constexpr (IsVector<T>::value) {
        out.clear();
        if (j.is_null()) return;
        if (!j.is_array()) return d.mismatch(j, "array", key);
        out.resize(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) decode(j[i], out[i], d, key);
    } else if constexpr (IsStringMap<T>::value) {
        out.clear();
        if (j.is_null()) return;
        if (!j.is_object()) return d.mismatch(j, "object", key);
        for (const auto& [name, value] : j.items()) {
            auto& slot = out[name];
            slot.clear();
            decode(value, slot, d, name);
        }
    } else if (j.is_null()) {
        return; // null leaves a scalar or record as it was
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return d.mismatch(j, "string", key);
        out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return d.mismatch(j, "bool", key);
        out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        decodeInteger(j, out, d, key);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return d.mismatch(j, "number", key);
        out = j.get<T>();
    } else if constexpr (Custom<T>) {
        if (!fromJson(j, out)) d.mismatch(j, "value", key);
    } else if constexpr (Record<T>) {
        if (!j.is_object()) return d.mismatch(j, "object", key);
        Reader reader{j, d};
        fields(reader, out);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

} // namespace detail

template <class T>
Value encode(const T& v, unsigned options) {
    if constexpr (detail::IsOptional<T>::value) {
        if (!v) return nullptr;
        return encode(*v, options);
    } else if constexpr (detail::IsVector<T>::value) {
        if (v.empty() && !(options & emptyAsArray)) return nullptr;
        Value array = Value::array();
        for (const auto& e : v) array.push_back(encode(e));
        return array;
    } else if constexpr (detail::IsStringMap<T>::value) {
        Value object = Value::object();
        for (const auto& [name, value] : v) object[name] = value;
        return object;
    } else if constexpr (std::is_floating_point_v<T>) {
        // Whole numbers are written as integers ("12", not "12.0").
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return Value(static_cast<std::int64_t>(v));
        return Value(v);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
        return Value(v);
    } else if constexpr (Custom<T>) {
        return toJson(v);
    } else if constexpr (Record<T>) {
        detail::Writer writer;
        fields(writer, const_cast<T&>(v)); // fields() is shared with the reader; the writer only reads
        return std::move(writer.object);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

// Decodes j into out; the error names the first value of the wrong type.
template <class T>
[[nodiscard]] Result<void> decodeValue(const Value& j, T& out) {
    detail::Decoding d;
    detail::decode(j, out, d, "");
    if (d.error) return fail(*d.error);
    return {};
}

// Parses and decodes; on a syntax error out is untouched.
template <class T>
[[nodiscard]] Result<void> unmarshal(std::string_view text, T& out) {
    auto value = parse(text);
    if (!value) return fail(value.error());
    return decodeValue(*value, out);
}

template <class T>
[[nodiscard]] std::string marshal(const T& v) {
    return write(encode(v));
}

template <class T>
[[nodiscard]] std::string marshalIndented(const T& v) {
    return writeIndented(encode(v));
}

} // namespace velkor::json
