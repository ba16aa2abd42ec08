/*
 * Builds a message box's arguments: both strings in UTF-16, and the caller's flags with the common
 * ones added.
 */
#include "platform/shell.h"

#include "base/text.h"

namespace velkor::platform::detail {
namespace {

std::optional<std::u16string> boxText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return utf8ToUtf16(text);
}

} // namespace

MessageBoxCall prepareMessageBox(std::string_view title, std::string_view text, std::uint32_t flags) {
    // For example, mbYesNo | mbIconQuestion (0x24) becomes 0x190024.
    return {boxText(title), boxText(text), flags | mbAlwaysFlags};
}

} // namespace velkor::platform::detail
