#include "platform/win32/win32.h"

namespace velkor::platform::win32 {

std::string errorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const DWORD n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) text = std::string(trimSpace(narrow(std::wstring_view(buffer, n))));
    LocalFree(buffer);
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

Error pathError(std::string_view op, std::string_view path, DWORD code) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += errorText(code);
    return Error(std::move(text));
}

} // namespace velkor::platform::win32
