#pragma once
// UTF-8 / UTF-16 conversion and the small string helpers the product uses.

#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// Invalid UTF-8 (or an unpaired surrogate) becomes U+FFFD, one per bad byte or unit.
[[nodiscard]] std::u16string utf8ToUtf16(std::string_view text);
[[nodiscard]] std::string utf16ToUtf8(std::u16string_view text);
[[nodiscard]] std::string toValidUtf8(std::string_view text);
// The arguments of a wide entry point (wmain) after the program name, as UTF-8.
[[nodiscard]] std::vector<std::string> argsFromWide(int argc, const wchar_t* const* argv);

// Drops Unicode white space from both ends.
[[nodiscard]] std::string_view trimSpace(std::string_view text);
// The runs of text between runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> splitWords(std::string_view text);
// Drops every trailing c.
[[nodiscard]] std::string_view trimRight(std::string_view text, char c);
// text without terminal control sequences (ESC [ ... final byte, as PowerShell 7
// colours its errors with) or other control characters but line feed and tab.
[[nodiscard]] std::string withoutControls(std::string_view text);
// text fit to print as one field of a line on a terminal: valid UTF-8 without what
// withoutControls drops, and without line feed, tab or C1 controls (U+0080 to
// U+009F, which some terminals obey as ESC sequences), so that what a machine
// reported can neither steer the terminal nor forge a line or a column.
[[nodiscard]] std::string terminalField(std::string_view text);
// At most maxBytes of text's start, cut before a character that would not fit
// whole, with "…" after it when anything was cut.
[[nodiscard]] std::string cutUtf8(std::string_view text, std::size_t maxBytes);
// A server URL as stored: surrounding white space and every trailing "/" removed.
[[nodiscard]] std::string normalizeServerURL(std::string_view url);

[[nodiscard]] std::string toLowerAscii(std::string_view text);
// Letter case mapped for the scripts device and vendor names use (Latin with its
// Latin-1 and Extended-A letters, Greek, Cyrillic); other characters unchanged.
[[nodiscard]] std::string toLower(std::string_view text);
[[nodiscard]] std::string toUpper(std::string_view text);
// Equal when compared without regard to ASCII letter case.
[[nodiscard]] bool equalFoldAscii(std::string_view a, std::string_view b);

// bytes as lower-case hexadecimal digits, two per byte.
[[nodiscard]] std::string hexLower(std::string_view bytes);

} // namespace velkor
