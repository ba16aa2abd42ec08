#pragma once
// The Windows shell calls both programs share: the administrator test, the
// message box and the elevated relaunch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkor::platform {

// Message-box flags and answers (the Windows values).
inline constexpr std::uint32_t mbOk = 0x0;
inline constexpr std::uint32_t mbYesNo = 0x4;
inline constexpr std::uint32_t mbIconError = 0x10;
inline constexpr std::uint32_t mbIconQuestion = 0x20;
inline constexpr std::uint32_t mbIconInformation = 0x40;
// MB_RTLREADING | MB_RIGHT | MB_SETFOREGROUND: added to every box, so each reads
// right to left, is right-aligned and comes to the foreground.
inline constexpr std::uint32_t mbAlwaysFlags = 0x190000;
inline constexpr int idOk = 1;
inline constexpr int idYes = 6;
inline constexpr int idNo = 7;

// Whether the process runs with administrator rights (POSIX: effective uid 0).
[[nodiscard]] bool isAdmin();

// Shows a modal box with no owner and returns the pressed button's id; 0 or less
// means no answer (no display, or the box could not be shown). A text holding a
// NUL character is passed as no text at all. POSIX: the text goes to standard
// error and a Yes/No question is answered on standard input.
int showMessageBox(std::string_view title, std::string_view text, std::uint32_t flags);

// Starts the running executable again through the elevation prompt with args,
// each quoted by the Windows convention, and does not wait for it. Cancelling the
// prompt is a failure (ERROR_CANCELLED). POSIX has no elevation: always a failure.
[[nodiscard]] Result<void> relaunchElevated(const std::vector<std::string>& args);

namespace detail {

// The arguments of the MessageBoxW call that showMessageBox makes.
struct MessageBoxCall {
    std::optional<std::u16string> title;
    std::optional<std::u16string> text;
    std::uint32_t flags = 0;
};
[[nodiscard]] MessageBoxCall prepareMessageBox(std::string_view title, std::string_view text, std::uint32_t flags);

} // namespace detail
} // namespace velkor::platform
