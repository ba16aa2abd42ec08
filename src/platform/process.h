#pragma once
// Child processes: finding a tool, starting it hidden, capturing its output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkor::platform {

// How to start one child process.
struct ChildSpec {
    std::string program;                       // path of the executable
    std::vector<std::string> args;             // arguments after the program name
    std::optional<std::string> rawCommandLine; // when set, handed to the OS verbatim
    bool hidden = false;                       // no window
    bool detached = false;                     // outlives this process, no console
    bool separateErrors = false;               // standard error apart, not interleaved
};

// Start hidden: SW_HIDE with STARTF_USESHOWWINDOW, creation flag CREATE_NO_WINDOW.
void hide(ChildSpec& child);
// Start hidden and detached (CREATE_NO_WINDOW | DETACHED_PROCESS) with commandLine
// passed verbatim, not quoted argument by argument.
void detachRaw(ChildSpec& child, std::string commandLine);

// What CreateProcessW receives for child (the POSIX build uses it only in tests).
struct LaunchFlags {
    std::uint32_t creation = 0;
    bool useShowWindow = false;
    std::uint16_t showWindow = 0;
};
[[nodiscard]] LaunchFlags launchFlagsFor(const ChildSpec& child);
// The raw command line, or the quoted program path followed by the quoted args.
[[nodiscard]] std::string commandLineFor(const ChildSpec& child);

// Resolves a tool name to an executable path. A bare name is searched in the
// folders of PATH (on Windows with each extension of PATHEXT); a name with a
// folder part is checked as it is. The current directory and relative PATH
// entries are never searched. Not found: `exec: "name": executable file not
// found in %PATH%` ($PATH on POSIX).
[[nodiscard]] Result<std::string> findExecutable(std::string_view name);

struct ChildExit {
    std::int64_t exitCode = 0;
    std::string output; // standard output, with standard error interleaved unless separateErrors
    std::string errors; // standard error when separateErrors
};

// Starts the child with no standard input, captures its output and waits for it.
// When ctx ends first the child is terminated with exit code 1. An error means the
// child could not be started; a non-zero exit code is not an error here.
[[nodiscard]] Result<ChildExit> runChild(const Context& ctx, const ChildSpec& child);

// The running process's identifier.
[[nodiscard]] std::uint32_t processId();

// Whether a process with this identifier runs now. One this process may not
// inspect counts as running. Identifiers are reused, so true may mean another
// program; false means that the process once known by it has ended.
[[nodiscard]] bool processRunning(std::uint32_t id);

// Starts the child without waiting for it; its standard streams go nowhere.
[[nodiscard]] Result<void> startChild(const ChildSpec& child);

// Starts child, prepared with detachRaw to run a command line of the Windows
// command interpreter, and does not wait for it. POSIX has no interpreter that
// reads such a line (its shell would run "rmdir /s /q" as something else
// entirely): nothing is started there, and the error says so.
[[nodiscard]] Result<void> startWindowsCommand(const ChildSpec& child);

} // namespace velkor::platform
