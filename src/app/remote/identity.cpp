#include "app/remote/identity.h"

#include <regex>

#include "app/core/fatal.h"
#include "base/text.h"
#include "common/run.h"
#include "platform/crypto.h"

namespace velkor {
namespace {

// The first GUID-shaped text anywhere in the output of reg.
std::string guidIn(const std::string& text) {
    static const std::regex guid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    std::smatch match;
    return std::regex_search(text, match, guid) ? toLowerAscii(match.str()) : "";
}

std::string machineGuid(const Context& ctx) {
    auto exit = runHidden(ctx, "reg", {"query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"},
                          Capture::Separate);
    if (!exit || exit->exitCode != 0) return "";
    return guidIn(exit->output);
}

} // namespace

std::string randHex(std::size_t n) {
    auto bytes = platform::secureRandom(n);
    if (!bytes) fatal("secure random source failed: " + bytes.error().text());
    return hexLower(*bytes);
}

std::string machineID(const Context& ctx, Config& config) {
    if (!config.MachineID.empty()) return config.MachineID;
    std::string id = machineGuid(ctx);
    if (id.empty()) id = randHex(16);
    // Another process may have made one meanwhile: the first stored stays.
    auto stored = updateConfig([&](Config& c) {
        if (c.MachineID.empty()) c.MachineID = id;
    });
    config.MachineID = stored ? stored->MachineID : id; // unsaved: the next process makes one again
    return config.MachineID;
}

} // namespace velkor
