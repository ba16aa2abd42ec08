#include "platform/resources.h"

#include "platform/win32/win32.h"

namespace velkor::platform {

std::optional<std::string_view> programResource(std::string_view name) {
    const auto wname = win32::widen(name);
    HRSRC found = FindResourceW(nullptr, wname.c_str(), RT_RCDATA);
    if (found == nullptr) return std::nullopt;
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) return std::nullopt;
    // Resources stay mapped for the life of the process.
    return std::string_view(static_cast<const char*>(bytes), SizeofResource(nullptr, found));
}

} // namespace velkor::platform
