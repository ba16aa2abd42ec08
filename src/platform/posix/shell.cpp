#include "platform/shell.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include "base/text.h"

namespace velkor::platform {

bool isAdmin() { return geteuid() == 0; }

// The stand-in for a modal box: the text on standard error, and a Yes/No question
// answered on standard input (no answer when standard input ends).
int showMessageBox(std::string_view title, std::string_view text, std::uint32_t flags) {
    const auto call = detail::prepareMessageBox(title, text, flags);
    std::cerr << "[" << (call.title ? utf16ToUtf8(*call.title) : "") << "]\n"
              << (call.text ? utf16ToUtf8(*call.text) : "") << "\n";
    if ((flags & 0xF) != mbYesNo) return idOk;
    std::cerr << "[y/n] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return 0;
    answer = toLowerAscii(trimSpace(answer));
    return (answer == "y" || answer == "yes") ? idYes : idNo;
}

Result<void> relaunchElevated(const std::vector<std::string>&) {
    return fail("elevation is not available on this system: run the program as root");
}

} // namespace velkor::platform
