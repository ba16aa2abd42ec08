#pragma once
// The command line of velkor-server: words, then options anywhere among them
// ("--name value" or "--name=value"; a repeated option keeps every value).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace velkor::server {

struct Arguments {
    std::vector<std::string> Words;
    std::map<std::string, std::vector<std::string>> Values;
    std::set<std::string> Flags;

    // The last value given for the option.
    [[nodiscard]] std::optional<std::string> value(const std::string& name) const;
    [[nodiscard]] std::vector<std::string> values(const std::string& name) const;
    [[nodiscard]] bool flag(const std::string& name) const { return Flags.contains(name); }
};

struct OptionSet {
    std::set<std::string> WithValue; // "--tenant"
    std::set<std::string> Flags;     // "--json"
    // Looking for the words only: an unknown option is taken as a flag, and one
    // without its value is let go.
    bool UnknownAsFlags = false;
};

// Errors: an option not in options, or one that lacks its value.
[[nodiscard]] Result<Arguments> parseArguments(const std::vector<std::string>& args, const OptionSet& options);

} // namespace velkor::server
