/*
 * Reads who owns a path and passes a tree from one user to another. The tree's root goes first,
 * then each entry the walk meets, all through the same check of the present owner. The first
 * failure ends the walk, and entries already changed stay changed.
 */
#include "platform/ownership.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/posix/posix.h"

namespace velkor::platform {
namespace {

using posix::pathError;

// The account name of uid, or empty. getpwuid_r with a buffer of our own, since
// commands may run beside the server's threads.
std::string userName(uid_t uid) {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid is no error for getpwuid_r: it returns 0 and leaves found null.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

Result<void> handOver(const std::string& path, std::uint32_t from, const FileOwner& to) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(pathError("stat", path));
    // Only what from owns changes hands; an entry of any other user is skipped as a success.
    if (st.st_uid != from) return {};
    if (::lchown(path.c_str(), to.User, to.Group) != 0) return fail(pathError("chown", path));
    return {};
}

} // namespace

Result<std::optional<FileOwner>> fileOwner(std::string_view path) {
    const std::string name(path);
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        // A missing path is an empty success, so callers can tell it from a failed stat.
        if (errno == ENOENT) return std::optional<FileOwner>{};
        return fail(pathError("stat", path));
    }
    return std::optional<FileOwner>{FileOwner{.User = st.st_uid, .Group = st.st_gid, .UserName = userName(st.st_uid)}};
}

std::uint32_t effectiveUser() { return ::geteuid(); }

Result<void> handOverTree(std::string_view root, std::uint32_t from, const FileOwner& to) {
    const std::string top(root);
    if (auto done = handOver(top, from, to); !done) return done;
    std::error_code ec;
    // Without follow_directory_symlink a link inside is changed, never entered.
    std::filesystem::recursive_directory_iterator it(top, ec), end;
    if (ec) return fail("cannot list " + top + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (auto done = handOver(it->path().string(), from, to); !done) return done;
    }
    // A failed increment makes it equal to end, so the loop stops as if finished; only ec tells
    // the two apart.
    if (ec) return fail("cannot list " + top + ": " + ec.message());
    return {};
}

} // namespace velkor::platform
