#pragma once
// A light structural check of a carried PowerShell script, for the self-test: a
// build whose scripts were cut short or mangled must not take over a PC.

#include <string_view>

#include "base/error.h"

namespace velkor {

// Succeeds when text is valid UTF-8 and its brackets ( ) { } [ ] pair up outside
// strings ('…' with '' inside, "…" with ` escapes, @'…'@ and @"…"@ here-strings)
// and comments (# to the end of the line, <# … #>), with every string and comment
// closed. Errors name the line where it went wrong. Not a parser: a script that
// passes may still fail PowerShell's own; the engine tests check that.
[[nodiscard]] Result<void> checkScriptStructure(std::string_view text);

} // namespace velkor
