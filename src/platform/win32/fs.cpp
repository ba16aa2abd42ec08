#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/win32/win32.h"

#include <sddl.h> // after <windows.h>, which it needs

namespace velkor::platform {
namespace {

using win32::Handle;
using win32::pathError;
using win32::widen;

Result<void> writeAll(HANDLE file, std::string_view bytes, std::string_view path) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return fail(pathError("write", path));
        bytes.remove_prefix(written);
    }
    return {};
}

Handle createForWriting(std::string_view path, DWORD disposition) {
    return Handle(CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Parent folders of path, outermost first, without the drive or share root.
std::vector<std::wstring> folderChain(const std::wstring& path) {
    std::vector<std::wstring> chain;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\' || path[i] == L'/') {
            std::wstring prefix = path.substr(0, i);
            if (!prefix.empty() && prefix.back() != L':' && prefix.find_first_not_of(L"\\/") != std::wstring::npos) {
                chain.push_back(std::move(prefix));
            }
        }
    }
    return chain;
}

HANDLE native(const detail::NativeFile& file) { return reinterpret_cast<HANDLE>(file.get()); }

bool isDirectoryW(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Result<void> makeFolders(std::string_view path, SECURITY_ATTRIBUTES* lastFolder) {
    const auto chain = folderChain(widen(path));
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (isDirectoryW(chain[i])) continue;
        SECURITY_ATTRIBUTES* sa = (i + 1 == chain.size()) ? lastFolder : nullptr;
        if (!CreateDirectoryW(chain[i].c_str(), sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return fail(pathError("mkdir", win32::narrow(chain[i])));
        }
    }
    return {};
}

} // namespace

Result<std::string> readFile(std::string_view path) {
    Handle file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(pathError("open", path));
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail(pathError("read", path));
        if (n == 0) return content;
        content.append(buffer, n);
    }
}

Result<void> writeFile(std::string_view path, std::string_view bytes) {
    Handle file = createForWriting(path, CREATE_ALWAYS);
    if (!file.valid()) return fail(pathError("open", path));
    return writeAll(file.get(), bytes, path);
}

Result<void> writeFileReplacing(std::string_view path, std::string_view bytes) {
    static std::atomic<unsigned> serial{0};
    detail::removeAbandonedTemporaries(path);
    const std::string temp = detail::replacingTempName(path, serial++);
    {
        Handle file = createForWriting(temp, CREATE_ALWAYS);
        if (!file.valid()) return fail(pathError("open", temp));
        auto written = writeAll(file.get(), bytes, temp);
        if (written && !FlushFileBuffers(file.get())) written = fail(pathError("sync", temp));
        if (!written) {
            file.reset();
            DeleteFileW(widen(temp).c_str());
            return written;
        }
    }
    if (!MoveFileExW(widen(temp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        auto error = pathError("rename", path);
        DeleteFileW(widen(temp).c_str());
        return fail(error);
    }
    return {};
}

Result<void> copyPermissions(std::string_view from, std::string_view) {
    if (GetFileAttributesW(widen(from).c_str()) == INVALID_FILE_ATTRIBUTES) return fail(pathError("open", from));
    return {};
}

// A Windows file carries no permission bit that a copy could lose: its protection
// comes from the folder it lands in.
Result<void> copyFileReplacing(std::string_view from, std::string_view to) {
    auto bytes = readFile(from);
    if (!bytes) return fail(bytes.error());
    return writeFileReplacing(to, *bytes);
}

Result<void> createDirectories(std::string_view path) { return makeFolders(path, nullptr); }

Result<void> createPrivateDirectories(std::string_view path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const auto sddl = widen(detail::privateFolderSddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return fail("security descriptor: " + win32::errorText(GetLastError()));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
    auto made = makeFolders(path, &sa);
    LocalFree(descriptor);
    return made;
}

Result<void> removeFile(std::string_view path) {
    if (!DeleteFileW(widen(path).c_str())) return fail(pathError("remove", path));
    return {};
}

Result<void> renameReplacing(std::string_view from, std::string_view to) {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return fail(pathError("rename", std::string(from) + " " + std::string(to)));
    }
    return {};
}

std::optional<std::uint64_t> fileSize(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool isDirectory(std::string_view path) { return isDirectoryW(widen(path)); }

std::optional<std::chrono::system_clock::time_point> fileModifiedAt(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // FILETIME counts 100 ns steps since 1601-01-01, 11,644,473,600 s before 1970.
    const auto ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                       data.ftLastWriteTime.dwLowDateTime;
    const auto sinceUnix = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(ticks) -
                           std::chrono::seconds(11'644'473'600);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceUnix));
}

Result<void> createExclusive(std::string_view path, std::string_view bytes) {
    const auto wide = widen(path);
    // CREATE_NEW also refuses a link at path.
    Handle file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(pathError("create", path));
    if (auto written = writeAll(file.get(), bytes, path); !written) {
        file.reset();
        DeleteFileW(wide.c_str());
        return written;
    }
    return {};
}

std::vector<std::string> detail::folderEntries(std::string_view dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(widen(joinPath(dir, "*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(win32::narrow(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

void detail::NativeFile::close() {
    if (raw_ != none) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(raw_, none)));
}

Result<ReadOnlyFile> ReadOnlyFile::open(std::string_view path) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path));
    return ReadOnlyFile(detail::NativeFile(reinterpret_cast<std::intptr_t>(h)), std::string(path));
}

std::optional<std::uint64_t> ReadOnlyFile::size() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(native(file_), &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> ReadOnlyFile::readInto(std::uint64_t offset, std::span<char> into) const {
    const std::size_t n = into.size();
    std::size_t got = 0;
    while (got < n) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD chunk = 0;
        if (!ReadFile(native(file_), into.data() + got, static_cast<DWORD>(n - got), &chunk, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return fail(pathError("read", path_));
        }
        if (chunk == 0) break;
        got += chunk;
    }
    if (got < n) return fail("read " + path_ + ": unexpected end of file");
    return {};
}

Result<std::string> ReadOnlyFile::readAt(std::uint64_t offset, std::size_t n) const {
    std::string bytes(n, '\0');
    if (auto read = readInto(offset, bytes); !read) return fail(read.error());
    return bytes;
}

Result<HeldFile> HeldFile::create(std::string_view path, std::string_view bytes) {
    const auto wide = widen(path);
    DeleteFileW(wide.c_str()); // a name left behind, or planted, is never written through
    {
        Handle file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return fail(pathError("open", path));
        if (auto written = writeAll(file.get(), bytes, path); !written) {
            file.reset();
            DeleteFileW(wide.c_str());
            return fail(written.error());
        }
    }
    HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        auto error = pathError("open", path);
        DeleteFileW(wide.c_str());
        return fail(error);
    }
    HeldFile result(detail::NativeFile(reinterpret_cast<std::intptr_t>(held)), std::string(path));
    // Between writing and holding, someone could have swapped the file.
    std::string content(bytes.size() + 1, '\0');
    DWORD read = 0;
    if (!ReadFile(held, content.data(), static_cast<DWORD>(content.size()), &read, nullptr) ||
        std::string_view(content.data(), read) != bytes) {
        return fail("open " + std::string(path) + ": the file changed while it was written");
    }
    return result;
}

Result<AppendFile> AppendFile::open(std::string_view path) {
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path));
    return AppendFile(detail::NativeFile(reinterpret_cast<std::intptr_t>(h)));
}

Result<void> AppendFile::write(std::string_view bytes) { return writeAll(native(file_), bytes, "log"); }

Result<OutputFile> OutputFile::create(std::string_view path) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path));
    return OutputFile(detail::NativeFile(reinterpret_cast<std::intptr_t>(h)), std::string(path));
}

Result<void> OutputFile::write(std::string_view bytes) { return writeAll(native(file_), bytes, path_); }

Result<void> OutputFile::flushToDisk() {
    if (!FlushFileBuffers(native(file_))) return fail(pathError("flush", path_));
    return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += name;
    return out;
}

std::string parentDir(std::string_view path) {
    const auto last = path.find_last_of("\\/");
    return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
}

bool equalPathsIgnoringCase(std::string_view a, std::string_view b) {
    const auto wa = widen(a);
    const auto wb = widen(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()), TRUE) ==
           CSTR_EQUAL;
}

} // namespace velkor::platform
