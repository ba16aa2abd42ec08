#include "base/json.h"

#include "base/json_bounded.h"
#include "base/text.h"

namespace velkor::json {
namespace {

// Escapes that keep the output safe to embed in HTML and JavaScript, and to print
// on a terminal: the library escapes C0 controls itself, but leaves DEL and the C1
// controls (U+0080 to U+009F, which some terminals obey) as they are. The bytes
// replaced here cannot occur outside strings in JSON text, so a pass over the whole
// document is exact.
std::string escapeForHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == '\x7F') {
            out += "\\u007f";
        } else if (c == '\xC2' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // The library's output is valid UTF-8, so the byte after C2 is 80 to BF.
            out += "\\u00";
            out += hexLower(text.substr(i + 1, 1));
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string dump(const Value& value, int indent) {
    return escapeForHtml(value.dump(indent, ' ', false, Value::error_handler_t::replace));
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string withoutExceptionId(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

std::optional<unsigned> hexUnit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = (c >= '0' && c <= '9') ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// A \u escape of half a surrogate pair without its other half becomes \ufffd, as
// invalid UTF-8 becomes U+FFFD: the parser would reject the whole document for it.
std::string withoutLoneSurrogates(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') inString = !inString;
        if (!inString || c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const auto unit = text[i + 1] == 'u' ? hexUnit(text, i + 2) : std::nullopt;
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) { // an ordinary escape: copied whole
            out.append(text.substr(i, 2));
            ++i;
            continue;
        }
        const auto low = (*unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") ? hexUnit(text, i + 8) : std::nullopt;
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 11;
        } else {
            out += "\\ufffd";
            i += 5;
        }
    }
    return out;
}

} // namespace

Result<Value> parse(std::string_view text) {
    try {
        return Value::parse(withoutLoneSurrogates(toValidUtf8(text)));
    } catch (const Value::exception& e) {
        return fail("json: " + withoutExceptionId(e.what()));
    }
}

Result<Value> parseBounded(std::string_view text, std::size_t maxValues) {
    struct TooMany {};
    std::size_t values = 0;
    // The parser knows no limit of its own; thrown from its callback, TooMany
    // ends it at the first value past the bound.
    const Value::parser_callback_t count = [&](int, Value::parse_event_t event, Value&) {
        const bool value = event == Value::parse_event_t::value || event == Value::parse_event_t::object_start ||
                           event == Value::parse_event_t::array_start;
        if (value && ++values > maxValues) throw TooMany{};
        return true;
    };
    try {
        return Value::parse(withoutLoneSurrogates(toValidUtf8(text)), count);
    } catch (const TooMany&) {
        return fail(Error("json: more than " + std::to_string(maxValues) + " values", errTooManyValues));
    } catch (const Value::exception& e) {
        return fail("json: " + withoutExceptionId(e.what()));
    }
}

std::string write(const Value& value) { return dump(value, -1); }

std::string writeIndented(const Value& value) { return dump(value, 2); }

namespace detail {

const Value* findMember(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(key); it != object.end()) return &*it;
    const Value* match = nullptr;
    for (const auto& [name, value] : object.items()) {
        if (equalFoldAscii(name, key)) match = &value;
    }
    return match;
}

void Decoding::mismatch(const Value& got, std::string_view want, std::string_view key) {
    if (error) return;
    std::string text = "json: cannot unmarshal ";
    text += got.is_number() ? "number" : got.type_name();
    if (!key.empty()) {
        text += " into \"";
        text += key;
        text += '"';
    }
    text += " of type ";
    text += want;
    error = Error(std::move(text));
}

} // namespace detail
} // namespace velkor::json
