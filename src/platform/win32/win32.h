#pragma once
// Private helpers of the Win32 implementation: handles, text conversion, errors.
// Only files under src/platform/win32 include this (and so <windows.h>).

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace velkor::platform::win32 {

inline std::wstring widen(std::string_view utf8) {
    const auto u16 = utf8ToUtf16(utf8);
    return {u16.begin(), u16.end()};
}

inline std::string narrow(std::wstring_view utf16) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

// The system's message for a Win32 error code, without the trailing line break.
std::string errorText(DWORD code);

// "op path: message" for GetLastError(), as the file operations report.
Error pathError(std::string_view op, std::string_view path, DWORD code = GetLastError());

// Owns a kernel handle; INVALID_HANDLE_VALUE and NULL both mean none.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// A function of a system DLL bound by name at first use; the DLL stays loaded.
template <class Fn>
Fn bindSystemFunction(const wchar_t* dll, const char* name) {
    HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

} // namespace velkor::platform::win32
