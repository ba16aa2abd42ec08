/*
 * Turns a ChildSpec into the creation flags, window setting and command line of a launch, without
 * starting anything; hide and detachRaw fill the spec that the other two functions read.
 */
#include "platform/process.h"

#include "base/winargs.h"

namespace velkor::platform {
namespace {

constexpr std::uint32_t createNoWindow = 0x08000000;
constexpr std::uint32_t detachedProcess = 0x00000008;
constexpr std::uint16_t swHide = 0;

} // namespace

void hide(ChildSpec& child) { child.hidden = true; }

void detachRaw(ChildSpec& child, std::string commandLine) {
    child.hidden = true;
    child.detached = true;
    child.rawCommandLine = std::move(commandLine);
}

LaunchFlags launchFlagsFor(const ChildSpec& child) {
    LaunchFlags flags;
    if (child.hidden) {
        flags.creation |= createNoWindow;
        flags.useShowWindow = true;
        flags.showWindow = swHide;
    }
    // Added to the hidden flag, not put in its place: after detachRaw, creation is 0x08000000 |
    // 0x00000008 = 0x08000008.
    if (child.detached) flags.creation |= detachedProcess;
    return flags;
}

std::string commandLineFor(const ChildSpec& child) {
    // Being set is what counts: even an empty raw line replaces program and args.
    if (child.rawCommandLine) return *child.rawCommandLine;
    std::vector<std::string> all{child.program};
    all.insert(all.end(), child.args.begin(), child.args.end());
    return joinWindowsArgs(all);
}

} // namespace velkor::platform
