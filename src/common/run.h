#pragma once
// Runs a Windows console tool invisibly and turns its failure into an error.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkor {

// Finds name through PATH (never the current directory), starts it hidden with no
// standard input and waits for it. Success: it exited with 0 (its output is
// dropped). Otherwise the error reads "name: failure output" where failure is
// "exit status N" or the start error, and output is what the tool wrote to
// standard output and standard error, interleaved and trimmed. There is no time
// limit.
[[nodiscard]] Result<void> run(std::string_view name, const std::vector<std::string>& args);

} // namespace velkor
