#pragma once
// Runs Windows console tools invisibly: the one way both programs start a tool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace velkor {

// How a tool's standard error is captured.
enum class Capture {
    Interleaved, // with standard output, in the order written
    Separate,    // apart, in ChildExit::errors
};

// Finds name through PATH (never the current directory), starts it hidden with no
// standard input, captures its output and waits for it. When ctx ends first the
// tool (and whatever it started) is terminated with exit code 1. An error means
// the tool was not found or could not be started (the platform's own text); a
// non-zero exit code is not an error here.
[[nodiscard]] Result<platform::ChildExit> runHidden(const Context& ctx, std::string_view name,
                                                    const std::vector<std::string>& args,
                                                    Capture capture = Capture::Interleaved);

// runHidden, with exit code 0 as the only success (the output is then dropped).
// Otherwise the error reads "name: failure output" where failure is "exit status N"
// or the start error, and output is what the tool wrote to standard output and
// standard error, interleaved and trimmed. A tool ended by ctx fails with its exit
// code as usual, and the error also wraps ctx's own (errCanceled,
// errDeadlineExceeded).
[[nodiscard]] Result<void> run(const Context& ctx, std::string_view name, const std::vector<std::string>& args);

// "exit status N" for a tool that ended with code; when ctx has ended, the error
// also wraps ctx's own, since the tool was then most likely ended by it.
[[nodiscard]] Error exitStatus(const Context& ctx, std::int64_t code);

// Windows PowerShell's arguments for running the script file at path with args:
//     -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <path> args...
[[nodiscard]] std::vector<std::string> powerShellFileArgs(std::string_view path, const std::vector<std::string>& args);

} // namespace velkor
