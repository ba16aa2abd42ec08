#include "platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/posix.h"

namespace velkor::platform {
namespace {

using posix::Fd;
using posix::pathError;

void keepFirst(Result<void>& first, Result<void> next) {
    if (first && !next) first = std::move(next);
}

std::vector<std::string> entryNames(const Fd& dir) {
    // fdopendir takes over the descriptor it is given, so it gets a copy.
    return posix::namesIn(::fdopendir(::dup(dir.get())));
}

Result<void> removeIn(const Fd& dir, const std::string& dirPath);

// Every name is looked at and removed relative to the open folder, without
// following a link: a link swapped in for a folder after it was looked at is
// then not opened (O_NOFOLLOW) and only unlinked.
Result<void> removeEntry(const Fd& dir, const std::string& dirPath, const std::string& name) {
    const std::string path = dirPath + "/" + name;
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(pathError("lstat", path));
    Result<void> result;
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return fail(pathError("open", path));
        keepFirst(result, removeIn(sub, path));
        flags = AT_REMOVEDIR;
    }
    if (::unlinkat(dir.get(), name.c_str(), flags) != 0) keepFirst(result, fail(pathError("remove", path)));
    return result;
}

Result<void> removeIn(const Fd& dir, const std::string& dirPath) {
    Result<void> result;
    for (const auto& name : entryNames(dir)) keepFirst(result, removeEntry(dir, dirPath, name));
    return result;
}

} // namespace

Result<void> removeTree(std::string_view path) {
    const std::string root(path);
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) {
        return errno == ENOENT ? Result<void>{} : fail(pathError("lstat", root));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(root.c_str()) != 0) return fail(pathError("remove", root));
        return {};
    }
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return fail(pathError("open", root));
    Result<void> result = removeIn(dir, root);
    if (::rmdir(root.c_str()) != 0) keepFirst(result, fail(pathError("remove", root)));
    return result;
}

} // namespace velkor::platform
