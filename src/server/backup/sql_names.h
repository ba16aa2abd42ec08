#pragma once
// Table and column names in SQL text. A name cannot be a bound parameter, so the
// copy puts names into its statements; only names of the schema's own form
// (lower-case letters, digits and "_") are ever used, and always quoted.

#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

[[nodiscard]] inline bool isPlainName(std::string_view name) {
    if (name.empty() || name.size() > 63 || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// A name already checked by isPlainName, quoted.
[[nodiscard]] inline std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

[[nodiscard]] inline std::string quotedList(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + quotedName(n);
    return out;
}

} // namespace velkor::server
