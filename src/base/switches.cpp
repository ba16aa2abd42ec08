/*
 * Keeps a list of named switches, each bound to a caller's variable by one pointer, and parses an
 * argument list by writing converted values straight through those pointers. The targets must
 * therefore outlive every parse. Parsing ends at the first error, but targets set by earlier
 * arguments keep their new values. The pointer that is set also decides how a value is read and
 * which kind the usage text shows.
 */
#include "base/switches.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace velkor {
namespace {

std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

std::optional<int> parseInt(std::string_view v) {
    int value = 0;
    // from_chars accepts a minus sign but no plus, so one plus is dropped here. The second check
    // keeps "+-5" from being read as -5.
    if (v.starts_with('+')) {
        v.remove_prefix(1);
        if (v.starts_with('-') || v.starts_with('+')) return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // Comparing end refuses trailing characters: "12x" converts to 12 but stops before the x. A
    // number too large for int fails through ec.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return value;
}

} // namespace

void SwitchSet::addBool(std::string name, bool* target, std::string help) {
    switches_.push_back({.name = std::move(name), .boolTarget = target, .help = std::move(help)});
}

void SwitchSet::addInt(std::string name, int* target, std::string help) {
    switches_.push_back({.name = std::move(name), .intTarget = target, .help = std::move(help)});
}

void SwitchSet::addString(std::string name, std::string* target, std::string help) {
    switches_.push_back({.name = std::move(name), .stringTarget = target, .help = std::move(help)});
}

void SwitchSet::addStrings(std::string name, std::vector<std::string>* target, std::string help) {
    switches_.push_back({.name = std::move(name), .listTarget = target, .help = std::move(help)});
}

const SwitchSet::Switch* SwitchSet::find(std::string_view name) const {
    auto it = std::ranges::find(switches_, name, &Switch::name);
    return it == switches_.end() ? nullptr : &*it;
}

SwitchSet::ParseResult SwitchSet::parse(const std::vector<std::string>& args) const {
    const auto invalid = [](std::string message) { return ParseResult{Outcome::Invalid, std::move(message), {}}; };
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A single "-" is shorter than two characters, so it counts as positional and stays in
        // rest.
        if (arg.size() < 2 || arg[0] != '-') break; // a positional argument ends the switches
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg.size() == dashes) { // a lone "--"
            ++i;
            break;
        }
        std::string_view name = arg.substr(dashes);
        if (name[0] == '-' || name[0] == '=') return invalid("bad flag syntax: " + std::string(arg));
        std::optional<std::string_view> value;
        // Only the first '=' splits, so "-name=a=b" gives the value "a=b". "-name=" gives an empty
        // value, which differs from having none.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Switch* sw = find(name);
        if (sw == nullptr) {
            if (name == "h" || name == "help") return {Outcome::Help, "", {}};
            return invalid("flag provided but not defined: -" + std::string(name));
        }
        if (sw->boolTarget != nullptr) {
            // A boolean doesn't take the next argument: in "-v false" the switch becomes true and
            // "false" ends the parsing.
            const auto b = value ? parseBool(*value) : std::optional<bool>(true);
            if (!b) return invalid("invalid boolean value \"" + std::string(*value) + "\" for -" + sw->name);
            *sw->boolTarget = *b;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return invalid("flag needs an argument: -" + sw->name);
            // The next argument is taken whatever it looks like, even "-x" or "--", and the
            // increment keeps it from being parsed as a switch.
            value = args[++i];
        }
        if (sw->stringTarget != nullptr) {
            *sw->stringTarget = std::string(*value);
            continue;
        }
        if (sw->listTarget != nullptr) {
            sw->listTarget->emplace_back(*value);
            continue;
        }
        // Integer switches are what remains here, since each add method fills in a single pointer.
        const auto n = parseInt(*value);
        if (!n) return invalid("invalid value \"" + std::string(*value) + "\" for flag -" + sw->name + ": parse error");
        *sw->intTarget = *n;
    }
    return {Outcome::Parsed, "", std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

std::string SwitchSet::usage(std::string_view program) const {
    // Sorting a copy leaves the registered order alone, as this const method must.
    auto sorted = switches_;
    std::ranges::sort(sorted, {}, &Switch::name);
    std::string out = "Usage of " + std::string(program) + ":\n";
    for (const auto& sw : sorted) {
        const char* kind = sw.intTarget != nullptr                                     ? " int"
                           : sw.stringTarget != nullptr || sw.listTarget != nullptr ? " string"
                                                                                    : "";
        out += "  -" + sw.name + kind + "\n    \t" + sw.help + "\n";
    }
    return out;
}

} // namespace velkor
