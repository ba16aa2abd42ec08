#pragma once
// The configuration file of velkor-server (/etc/velkor-server/velkor-server.conf
// unless --config names another): TOML, one key per option of the commands,
//   data = "/var/lib/velkor-server"       # a string: --data
//   max_upload_mb = 2048                  # a number: --max-upload-mb 2048
//   insecure_http = true                  # a boolean: the flag --insecure-http
//   trusted_proxies = ["10.0.0.0/8"]      # a list: --trusted-proxy, repeated
// A key is the option's name in snake_case; a list's key may be its plural.
// Keys sit at the top level; sections are not part of the format.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/cli/arguments.h"

namespace velkor::server {

inline constexpr const char* defaultConfigFile = "/etc/velkor-server/velkor-server.conf";

// What one key of the file sets.
struct ConfigSetting {
    std::string Option;              // "--trusted-proxy"
    std::vector<std::string> Values; // empty for a flag
    bool Flag = false;               // true = the flag is given; a false flag sets nothing
};

// The settings of the TOML text; known holds every option that some command
// takes. Errors name source and the line: bad TOML, a key no command knows, a
// value of the wrong kind for its option.
[[nodiscard]] Result<std::vector<ConfigSetting>> parseConfig(const std::string& text, const std::string& source,
                                                             const OptionSet& known);

// The same for the file at path (at most a MiB). Errors: it cannot be read.
[[nodiscard]] Result<std::vector<ConfigSetting>> readConfigFile(const std::string& path, const OptionSet& known);

// Adds to args the settings whose option used takes and args does not give: the
// command line overrides the file, a repeated option as a whole.
void applyConfig(const std::vector<ConfigSetting>& settings, const OptionSet& used, Arguments& args);

} // namespace velkor::server
