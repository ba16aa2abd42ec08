#pragma once
// A secret typed at the terminal (POSIX only).

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::platform {

// One line from standard input, without its line ending. At a terminal the prompt
// goes to standard error first and what is typed is not echoed; from a pipe the
// line is read as it comes. Errors: standard input ended before a line.
[[nodiscard]] Result<std::string> readSecretLine(std::string_view prompt);

} // namespace velkor::platform
