#include "platform/process.h"

#include "base/winargs.h"

namespace velkor::platform {
namespace {

constexpr std::uint32_t createNoWindow = 0x08000000;
constexpr std::uint32_t detachedProcess = 0x00000008;
constexpr std::uint16_t swHide = 0;

} // namespace

void Hide(ChildSpec& spec) { spec.hidden = true; }

void DetachRaw(ChildSpec& spec, std::string commandLine) {
    spec.hidden = true;
    spec.detached = true;
    spec.rawCommandLine = std::move(commandLine);
}

LaunchFlags launchFlagsFor(const ChildSpec& spec) {
    LaunchFlags flags;
    if (spec.hidden) {
        flags.creation |= createNoWindow;
        flags.useShowWindow = true;
        flags.showWindow = swHide;
    }
    if (spec.detached) flags.creation |= detachedProcess;
    return flags;
}

std::string commandLineFor(const ChildSpec& spec) {
    if (spec.rawCommandLine) return *spec.rawCommandLine;
    std::vector<std::string> all{spec.program};
    all.insert(all.end(), spec.args.begin(), spec.args.end());
    return joinWindowsArgs(all);
}

} // namespace velkor::platform
