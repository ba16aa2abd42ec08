#include "server/cli/arguments.h"

namespace velkor::server {

std::optional<std::string> Arguments::value(const std::string& name) const {
    const auto it = Values.find(name);
    if (it == Values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> Arguments::values(const std::string& name) const {
    const auto it = Values.find(name);
    return it == Values.end() ? std::vector<std::string>{} : it->second;
}

Result<Arguments> parseArguments(const std::vector<std::string>& args, const OptionSet& options) {
    Arguments parsed;
    bool onlyWords = false; // after "--"
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (onlyWords || !arg.starts_with("--")) {
            parsed.Words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyWords = true;
            continue;
        }
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const bool unknown = !options.Flags.contains(name) && !options.WithValue.contains(name);
        if ((options.Flags.contains(name) || (unknown && options.UnknownAsFlags)) && equals == std::string::npos) {
            parsed.Flags.insert(name);
        } else if (options.WithValue.contains(name)) {
            if (equals != std::string::npos) {
                parsed.Values[name].push_back(arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                parsed.Values[name].push_back(args[++i]);
            } else if (!options.UnknownAsFlags) {
                return fail(name + " needs a value");
            }
        } else {
            return fail("unknown option " + name);
        }
    }
    return parsed;
}

} // namespace velkor::server
