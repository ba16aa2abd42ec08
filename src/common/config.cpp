#include "common/config.h"

#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "common/datadir.h"
#include "platform/file_lock.h"
#include "platform/fs.h"

namespace velkor {
namespace {

std::mutex& configMutex() {
    static std::mutex m;
    return m;
}

} // namespace

std::string configPath() { return platform::joinPath(dataDir(), "config.json"); }

Config decodeConfig(std::string_view text) {
    Config config;
    auto parsed = json::parse(text);
    if (!parsed) return config;
    (void)json::decodeValue(*parsed, config); // a field of the wrong type stays empty
    config.ServerURL = normalizeServerURL(config.ServerURL);
    return config;
}

std::string encodeConfig(Config config) {
    config.ServerURL = normalizeServerURL(config.ServerURL);
    return json::marshalIndented(config);
}

ConfigMap decodeConfigMap(std::string_view text) {
    ConfigMap map;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return map;
    for (const auto& [key, value] : parsed->items()) map[key] = value;
    return map;
}

// The map's order is the bytes' order; the written object keeps it.
std::string encodeConfigMap(const ConfigMap& map) {
    json::Value object = json::Value::object();
    for (const auto& [key, value] : map) object[key] = value;
    return json::writeIndented(object);
}

namespace {

// The lock between processes: the agent, the interface and an enrolment started
// from either may all write, each minutes after it read.
Result<platform::FileLock> lockAcrossProcesses() { return platform::FileLock::acquire(configPath() + ".lock"); }

Config readStored() {
    auto text = platform::readFile(configPath());
    return text ? decodeConfig(*text) : Config{};
}

} // namespace

Config loadConfig() {
    std::scoped_lock lock(configMutex());
    return readStored();
}

Result<void> saveConfig(Config config) {
    std::scoped_lock lock(configMutex());
    auto held = lockAcrossProcesses();
    if (!held) return fail(held.error());
    return platform::writeFileReplacing(configPath(), encodeConfig(std::move(config)));
}

Result<Config> updateConfig(const std::function<void(Config&)>& change) {
    std::scoped_lock lock(configMutex());
    auto held = lockAcrossProcesses();
    if (!held) return fail(held.error());
    Config config = readStored();
    change(config);
    if (auto written = platform::writeFileReplacing(configPath(), encodeConfig(config)); !written) return fail(written.error());
    return decodeConfig(encodeConfig(config)); // as a later load reads it
}

} // namespace velkor
