#pragma once
// config.json: the support-server settings in the data folder.
//
// Format: a JSON object, written indented with two spaces and no final line feed.
// Its values are strings, except "allowedSigners", a list of strings that only the
// setup's trailer sets (the PC's allowed publishers, wire/allowed_signers.h). The
// application writes its fields in a fixed order (the first four always,
// "termsVersion" and "allowedSigners" only when set, so files without a list stay
// as they were); the setup writes every key of its map, sorted by bytes, keeping
// keys it does not know whatever their values.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_options.h"
#include "wire/allowed_signers.h"

namespace velkor {

struct Config {
    std::string ServerURL;    // base URL without trailing "/"; empty: no server
    std::string EnrollKey;    // accepted by the server to register a new machine
    std::string MachineID;    // stable identifier of this machine
    std::string MachineToken; // issued at enrolment; empty: enrol again
    std::string TermsVersion; // terms of use the user accepted
    // Publishers whose packages may be installed; empty: any validly signed one.
    // Only the setup writes it; the application carries it through its rewrites.
    SignerList AllowedSigners;
};

template <class F>
void fields(F& f, Config& c) {
    f("serverUrl", c.ServerURL);
    f("enrollKey", c.EnrollKey);
    f("machineId", c.MachineID);
    f("machineToken", c.MachineToken);
    f("termsVersion", c.TermsVersion, json::omitEmpty);
    f("allowedSigners", c.AllowedSigners, json::omitEmpty);
}

// The setup's view of the same file: every key, known or not, with its JSON value
// (a string for all but "allowedSigners"). Users include base/json.h.
using ConfigMap = std::map<std::string, json::Value>;

[[nodiscard]] std::string configPath();

// Reading never fails: a missing, unreadable or invalid file gives empty fields.
[[nodiscard]] Config decodeConfig(std::string_view text);
[[nodiscard]] std::string encodeConfig(Config config);
// Whatever decoded, as far as it got: an invalid file gives an empty map.
[[nodiscard]] ConfigMap decodeConfigMap(std::string_view text);
[[nodiscard]] std::string encodeConfigMap(const ConfigMap& map);

// Both hold one process-wide lock for their whole run, so a load never sees a
// half-written file from this process. The file is replaced safely (never left
// truncated), so a load needs no more. saveConfig writes the whole record and
// wins over whatever another process stored meanwhile: writers of a part use
// updateConfig.
[[nodiscard]] Config loadConfig();
[[nodiscard]] Result<void> saveConfig(Config config);

// Reads the stored configuration afresh, lets change alter the fields it owns and
// writes the result, holding the process-wide lock and, across processes, a system
// lock on "config.json.lock" beside the file for the whole step, so that a value
// another writer saved meanwhile is never reverted. Lock order: the process-wide
// lock, then the system lock. Returns what was stored. Errors: the lock or the
// write failed (nothing changed).
[[nodiscard]] Result<Config> updateConfig(const std::function<void(Config&)>& change);

} // namespace velkor
