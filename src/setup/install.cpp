#include "setup/install.h"

#include <chrono>
#include <thread>

#include "base/json.h"
#include "common/agent_task.h"
#include "common/datadir.h"
#include "common/installation.h"
#include "common/product.h"
#include "common/run.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace velkor {
namespace {

constexpr const char* administrators = "*S-1-5-32-544";
constexpr const char* systemFullControl = "*S-1-5-18:(OI)(CI)F";
constexpr const char* administratorsFullControl = "*S-1-5-32-544:(OI)(CI)F";

// Full control for SYSTEM and Administrators only, no inherited permissions.
Result<void> restrictFolder(const Context& ctx, const std::string& dir) {
    return run(ctx, "icacls", {dir, "/inheritance:r", "/grant:r", systemFullControl, administratorsFullControl});
}

// Scripts written to the data folder later run as SYSTEM, and a user can create
// the folder before the product is installed and keep control of it: as its owner,
// or through entries of their own that a grant for two accounts leaves in place.
// So before anything is written there, Administrators take ownership of the folder
// and everything in it, every entry set on any of it is dropped, and the folder gets
// its restrictive permissions. While the folder briefly inherits from its parent, a
// user could still create a file in it; the last two calls take those over too.
// Links are changed themselves, never followed (/L). Failures are ignored as for
// the final restriction (a fresh, empty folder makes the calls on its content fail).
void takeOverDataFolder(const Context& ctx, const std::string& dir) {
    const std::string content = platform::joinPath(dir, "*");
    (void)run(ctx, "icacls", {dir, "/setowner", administrators, "/T", "/C", "/L", "/Q"});
    (void)run(ctx, "icacls", {dir, "/reset", "/T", "/C", "/L", "/Q"});
    (void)restrictFolder(ctx, dir);
    (void)run(ctx, "icacls", {content, "/setowner", administrators, "/T", "/C", "/L", "/Q"});
    (void)run(ctx, "icacls", {content, "/reset", "/T", "/C", "/L", "/Q"});
}

Result<void> placeApplication(const std::string& dir, const std::string& exe, std::string_view payload) {
    if (auto made = platform::createDirectories(dir); !made) return made;
    const std::string staging = exe + ".new";
    if (auto written = platform::writeFile(staging, payload); !written) return written;
    // The rename replaces the old executable in one step; deleting it first would
    // leave no application at all if the rename then failed.
    return platform::renameReplacing(staging, exe);
}

ConfigMap loadConfigMap(const std::string& path) {
    auto text = platform::readFile(path);
    return text ? decodeConfigMap(*text) : ConfigMap{};
}

Result<void> registerAgentTask(const Context& ctx, const std::string& exe) {
    auto created = run(ctx, "schtasks", agentTaskCreateArgs(exe));
    if (!created) return created;
    (void)run(ctx, "schtasks", {"/Run", "/TN", std::string(agentTaskName)});
    return {};
}

// A value of another type (a file edited by hand) counts as missing.
std::string stringAt(const ConfigMap& map, const std::string& key) {
    auto it = map.find(key);
    return it != map.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

} // namespace

void mergeServerSettings(ConfigMap& map, std::string_view serverURL, std::string_view enrollKey) {
    if (serverURL.empty()) return;
    if (stringAt(map, "serverUrl") != serverURL) map["machineToken"] = "";
    map["serverUrl"] = std::string(serverURL);
    if (enrollKey.empty()) return;
    if (stringAt(map, "enrollKey") != enrollKey) map["machineToken"] = "";
    map["enrollKey"] = std::string(enrollKey);
}

void mergeAllowedSigners(ConfigMap& map, const SignerList& allowedSigners) {
    if (allowedSigners.empty()) return;
    map["allowedSigners"] = json::encode(allowedSigners);
}

Result<ConfigMap> mergeConfigFile(const std::string& path, std::string_view serverURL, std::string_view enrollKey,
                                  const SignerList& allowedSigners) {
    ConfigMap config = loadConfigMap(path);
    mergeServerSettings(config, serverURL, enrollKey);
    mergeAllowedSigners(config, allowedSigners);
    if (auto saved = platform::writeFileReplacing(path, encodeConfigMap(config)); !saved) return fail(saved.error());
    return config;
}

Result<void> install(const Context& ctx, std::string_view serverURL, std::string_view enrollKey, const SetupPayload& payload,
                     const SignerList& allowedSigners) {
    using namespace std::chrono_literals;
    // A build that lost what it carries must not install an empty program and
    // report success.
    if (payload.app.empty() || payload.script.empty()) {
        return fail("this setup file carries no application or no registration script");
    }
    const std::string dir = installDir();
    const std::string exe = installedExe();

    (void)run(ctx, "taskkill", {"/F", "/IM", std::string(appExeName)}); // fails when no copy runs
    (void)ctx.sleepFor(700ms);                     // lets killed copies release the file
    if (auto placed = placeApplication(dir, exe, payload.app); !placed) return placed;

    const std::string data = dataDirFor(platform::getEnvOr("ProgramData", ""));
    (void)platform::createPrivateDirectories(data);
    takeOverDataFolder(ctx, data);
    auto config = mergeConfigFile(platform::joinPath(data, "config.json"), serverURL, enrollKey, allowedSigners);
    if (!config) return fail(config.error());
    (void)restrictFolder(ctx, data);

    // The user's temporary folder is writable without elevation, and the script runs
    // elevated: it is held open so that nobody can swap it before PowerShell reads
    // it, and removed on every way out.
    const std::string script = platform::joinPath(platform::tempDir(), "VelkorDriversSetup.ps1");
    auto held = platform::HeldFile::create(script, payload.script);
    if (!held) return fail(held.error());
    auto registered = run(ctx, "powershell.exe",
                          powerShellFileArgs(script, {"-Exe", exe, "-Version", std::string(productVersion), "-SizeKB",
                                                      std::to_string(payload.app.size() / 1024)}));
    if (!registered) return registered;

    // A server configured by an earlier installation still gets its task.
    if (!stringAt(*config, "serverUrl").empty()) return registerAgentTask(ctx, exe);
    return {};
}

} // namespace velkor
