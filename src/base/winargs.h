#pragma once
// Windows command-line quoting: the inverse of CommandLineToArgvW.

#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// One argument, quoted so that CommandLineToArgvW (and the C runtime) give it back
// unchanged: "" for an empty argument; unchanged without space, tab, quote or
// backslash; otherwise quotes escaped with a backslash, backslashes before a quote
// (or before the closing quote) doubled, and the whole wrapped in quotes when it
// holds a space or a tab.
[[nodiscard]] std::string quoteWindowsArg(std::string_view arg);

// Each argument quoted, joined with single spaces.
[[nodiscard]] std::string joinWindowsArgs(const std::vector<std::string>& args);

} // namespace velkor
