#include "platform/shell.h"

#include <mutex>

#include "base/winargs.h"
#include "platform/env.h"
#include "platform/win32/win32.h"

namespace velkor::platform {
namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
using IsUserAnAdminFn = BOOL(WINAPI*)();
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

const wchar_t* orNull(const std::optional<std::wstring>& text) { return text ? text->c_str() : nullptr; }

std::optional<std::wstring> wide(const std::optional<std::u16string>& text) {
    if (!text) return std::nullopt;
    return std::wstring(text->begin(), text->end());
}

} // namespace

// The shell functions are bound by name at first use, so neither program loads
// user32 or shell32 before it needs them.
bool isAdmin() {
    static const auto isUserAnAdmin = win32::bindSystemFunction<IsUserAnAdminFn>(L"shell32.dll", "IsUserAnAdmin");
    return isUserAnAdmin != nullptr && isUserAnAdmin() != FALSE;
}

int showMessageBox(std::string_view title, std::string_view text, std::uint32_t flags) {
    static const auto messageBoxW = win32::bindSystemFunction<MessageBoxWFn>(L"user32.dll", "MessageBoxW");
    if (messageBoxW == nullptr) return 0;
    const auto call = detail::prepareMessageBox(title, text, flags);
    const auto wtitle = wide(call.title);
    const auto wtext = wide(call.text);
    return messageBoxW(nullptr, orNull(wtext), orNull(wtitle), call.flags);
}

Result<void> relaunchElevated(const std::vector<std::string>& args) {
    static const auto shellExecuteW = win32::bindSystemFunction<ShellExecuteWFn>(L"shell32.dll", "ShellExecuteW");
    auto exe = executablePath();
    if (!exe) return fail(exe.error());
    if (shellExecuteW == nullptr) return fail("ShellExecuteW: " + win32::errorText(GetLastError()));
    const auto file = win32::widen(*exe);
    const auto parameters = win32::widen(joinWindowsArgs(args));
    auto result = shellExecuteW(nullptr, L"runas", file.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(result) > 32) return {};
    // Even a last-error code of 0 is a failure here.
    return fail("ShellExecute runas: " + win32::errorText(GetLastError()));
}

} // namespace velkor::platform
