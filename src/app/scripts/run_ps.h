#pragma once
// Runs one of the PowerShell scripts the application carries.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkor {

// Writes the embedded script "ps/<name>" into <data folder>\ps (with exactly one
// UTF-8 byte-order mark), runs it hidden with Windows PowerShell
//     powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <path> args...
// and returns its standard output from the first "{" on (the JSON document every
// script prints). When ctx ends first the script is terminated with exit code 1.
// A start failure or a non-zero exit with no output is the error
// "<name>: <cause>", the cause reading "exit status N" (followed by the start of
// what PowerShell wrote to its error stream, without control characters) or the
// start error; a failure that came with output is left to the caller's reading of it.
[[nodiscard]] Result<std::string> runPS(const Context& ctx, std::string_view name, const std::vector<std::string>& args);

// bytes with exactly one leading UTF-8 byte-order mark.
[[nodiscard]] std::string withByteOrderMark(std::string_view bytes);

// output from its first "{" on; unchanged when it has none.
[[nodiscard]] std::string_view fromFirstBrace(std::string_view output);

} // namespace velkor
