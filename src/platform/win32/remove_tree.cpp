#include "platform/remove_tree.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace velkor::platform {
namespace {

using win32::Handle;

void keepFirst(Result<void>& first, Result<void> next) {
    if (first && !next) first = std::move(next);
}

bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

struct Listed {
    std::wstring path;
    DWORD attributes;
};

// Listed through the handle of the folder that was opened and checked, not by
// its path again.
std::vector<Listed> entriesOf(HANDLE dir, const std::wstring& dirPath) {
    std::vector<Listed> entries;
    std::vector<std::uint64_t> buffer(8192); // 64 KiB, aligned for the records
    FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(dir, next, buffer.data(), static_cast<DWORD>(buffer.size() * 8))) {
        next = FileIdBothDirectoryInfo;
        auto* at = reinterpret_cast<const std::byte*>(buffer.data());
        for (;;) {
            const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") entries.push_back({dirPath + L"\\" + name, record->FileAttributes});
            if (record->NextEntryOffset == 0) break;
            at += record->NextEntryOffset;
        }
    }
    return entries;
}

// The entry itself, never what a link there points to; a folder (as listed) is
// opened for listing too. Without delete sharing, nobody can rename or replace
// it while it is open, so a folder that is emptied stays the one that was checked.
Handle openItself(const Listed& entry) {
    const bool folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !isLink(entry.attributes);
    const DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | (folder ? FILE_LIST_DIRECTORY : 0);
    return Handle(CreateFileW(entry.path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Marks the open entry for deletion when the handle closes. A read-only file
// would refuse, so the attribute is dropped first.
Result<void> deleteOnClose(HANDLE entry, DWORD attributes, const std::string& shown) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) ? (attributes & ~FILE_ATTRIBUTE_READONLY)
                                                                       : FILE_ATTRIBUTE_NORMAL;
        (void)SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (!SetFileInformationByHandle(entry, FileDispositionInfo, &dispose, sizeof dispose)) {
        return fail(win32::pathError("remove", shown));
    }
    return {};
}

Result<void> removeEntry(const Listed& entry) {
    const std::string shown = win32::narrow(entry.path);
    Handle handle = openItself(entry);
    if (!handle.valid()) return fail(win32::pathError("open", shown));
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info)) {
        return fail(win32::pathError("stat", shown));
    }
    // Listed as a link but opened as what it points to: a system that follows
    // links even so (Wine does with the host's symbolic links) would delete the
    // target through this handle, so the link stays.
    if (isLink(entry.attributes) && !isLink(info.FileAttributes)) {
        return fail("remove " + shown + ": a link that this system cannot remove without following it");
    }
    Result<void> result;
    if (!isLink(info.FileAttributes) && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        for (const auto& child : entriesOf(handle.get(), entry.path)) keepFirst(result, removeEntry(child));
    }
    keepFirst(result, deleteOnClose(handle.get(), info.FileAttributes, shown));
    return result;
}

} // namespace

Result<void> removeTree(std::string_view path) {
    const std::wstring wide = win32::widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return fail(win32::pathError("stat", path, error));
    }
    return removeEntry({wide, attributes});
}

} // namespace velkor::platform
