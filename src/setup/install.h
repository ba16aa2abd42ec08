#pragma once
// The installation sequence: replaces the application, merges the server settings
// into config.json, locks the data folder down, registers the shell entries and,
// with a server, the hourly agent task.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "common/config.h"

namespace velkor {

// What the setup program carries.
struct SetupPayload {
    std::string_view app;    // VelkorDrivers.exe, written byte for byte
    std::string_view script; // the registration script
};

// Runs the whole sequence; the first failing essential step is the error (earlier
// steps stay done). Expects to run elevated. The tools it runs end with ctx.
// allowedSigners is the trailer's list of allowed publishers (mergeAllowedSigners).
[[nodiscard]] Result<void> install(const Context& ctx, std::string_view serverURL, std::string_view enrollKey,
                                   const SetupPayload& payload, const SignerList& allowedSigners = {});

// Merges the trailer's settings into the stored map: nothing without a server URL;
// a changed URL or key empties the machine token so the agent enrols afresh;
// every other key stays.
void mergeServerSettings(ConfigMap& map, std::string_view serverURL, std::string_view enrollKey);

// Puts the trailer's allowed publishers into the map, replacing the stored list; a
// trailer without a list leaves the stored one (as a missing server URL leaves the
// stored server). Nothing else may set it: the application never writes its own.
void mergeAllowedSigners(ConfigMap& map, const SignerList& allowedSigners);

// Reads the config.json at path (missing or unreadable: no keys), merges the
// settings into it and replaces the file; returns what was written.
[[nodiscard]] Result<ConfigMap> mergeConfigFile(const std::string& path, std::string_view serverURL, std::string_view enrollKey,
                                                const SignerList& allowedSigners = {});

} // namespace velkor
