#include "platform/env.h"

#include <vector>

#include "platform/win32/win32.h"

namespace velkor::platform {

std::optional<std::string> getEnv(std::string_view name) {
    const auto wname = win32::widen(name);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return win32::narrow(value);
}

void setEnv(std::string_view name, std::string_view value) {
    SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

void unsetEnv(std::string_view name) { SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr); }

Result<std::string> executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return fail("GetModuleFileName: " + win32::errorText(GetLastError()));
        if (n < buffer.size()) {
            buffer.resize(n);
            return win32::narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string hostName() {
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return "";
    return win32::narrow(std::wstring_view(name, size));
}

std::string tempDir() {
    // GetTempPathW applies the Windows order: TMP, TEMP, USERPROFILE, the Windows folder.
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    std::wstring path(buffer, n);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return win32::narrow(path);
}

std::string defaultProgramData() { return "C:\\ProgramData"; }

std::string defaultProgramFiles() { return "C:\\Program Files"; }

} // namespace velkor::platform
