#pragma once
// The installation sequence: replaces the application, merges the server settings
// into config.json, locks the data folder down, registers the shell entries and,
// with a server, the hourly agent task.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "common/config.h"

namespace velkor {

// What the setup program carries.
struct SetupPayload {
    std::string_view app;    // VelkorDrivers.exe, written byte for byte
    std::string_view script; // the registration script
};

// Runs the whole sequence; the first failing essential step is the error (earlier
// steps stay done). Expects to run elevated. The tools it runs end with ctx.
[[nodiscard]] Result<void> install(const Context& ctx, std::string_view serverURL, std::string_view enrollKey, const SetupPayload& payload);

// Merges the trailer's settings into the stored map: nothing without a server URL;
// a changed URL or key empties the machine token so the agent enrols afresh;
// every other key stays.
void mergeServerSettings(ConfigMap& map, std::string_view serverURL, std::string_view enrollKey);

// Reads the config.json at path (missing or unreadable: no keys), merges the
// settings into it and replaces the file; returns what was written.
[[nodiscard]] Result<ConfigMap> mergeConfigFile(const std::string& path, std::string_view serverURL, std::string_view enrollKey);

} // namespace velkor
