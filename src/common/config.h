#pragma once
// config.json: the support-server settings in the data folder.
//
// Format: a JSON object whose values are strings, written indented with two
// spaces and no final line feed. The application writes its five fields in a
// fixed order (the first four always, "termsVersion" only when set); the setup
// writes every key of its map, sorted by bytes, keeping keys it does not know.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_options.h"

namespace velkor {

struct Config {
    std::string ServerURL;    // base URL without trailing "/"; empty: no server
    std::string EnrollKey;    // accepted by the server to register a new machine
    std::string MachineID;    // stable identifier of this machine
    std::string MachineToken; // issued at enrolment; empty: enrol again
    std::string TermsVersion; // terms of use the user accepted
};

template <class F>
void fields(F& f, Config& c) {
    f("serverUrl", c.ServerURL);
    f("enrollKey", c.EnrollKey);
    f("machineId", c.MachineID);
    f("machineToken", c.MachineToken);
    f("termsVersion", c.TermsVersion, json::omitEmpty);
}

// The setup's view of the same file: every key, known or not.
using ConfigMap = std::map<std::string, std::string>;

[[nodiscard]] std::string configPath();

// Reading never fails: a missing, unreadable or invalid file gives empty fields.
[[nodiscard]] Config decodeConfig(std::string_view text);
[[nodiscard]] std::string encodeConfig(Config config);
// Whatever decoded, as far as it got: an invalid file gives an empty map.
[[nodiscard]] ConfigMap decodeConfigMap(std::string_view text);
[[nodiscard]] std::string encodeConfigMap(const ConfigMap& map);

// Both hold one process-wide lock for their whole run, so a load never sees a
// half-written file from this process. Other processes may write too: the last
// writer wins. The file is replaced safely (never left truncated).
[[nodiscard]] Config loadConfig();
[[nodiscard]] Result<void> saveConfig(Config config);

} // namespace velkor
