#include "app/entry/options.h"

#include "base/switches.h"

namespace velkor {

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    SwitchSet switches;
    switches.addBool("agent", &parsed.options.agent, "run in background agent mode");
    switches.addBool("uninstall", &parsed.options.uninstall, "remove Velkor Drivers");
    switches.addBool("guard", &parsed.options.guard, "return to the previous version when the one on trial fails");
    switches.addBool("self-test", &parsed.options.selfTest, "check that this build can run here and print its version");
    switches.addBool("nowindow", &parsed.options.noWindow, "serve the UI without opening a window (development)");
    switches.addInt("port", &parsed.options.port, "UI port (development)");
    const auto result = switches.parse(args);
    parsed.usage = switches.usage("VelkorDrivers");
    parsed.message = result.message;
    switch (result.outcome) {
    case SwitchSet::Outcome::Parsed: parsed.outcome = ParsedOptions::Outcome::Run; break;
    case SwitchSet::Outcome::Help: parsed.outcome = ParsedOptions::Outcome::Help; break;
    case SwitchSet::Outcome::Invalid: parsed.outcome = ParsedOptions::Outcome::Invalid; break;
    }
    return parsed;
}

} // namespace velkor
