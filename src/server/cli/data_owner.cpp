#include "server/cli/data_owner.h"

#include "platform/ownership.h"

namespace velkor::server {
namespace {

constexpr std::uint32_t rootUser = 0;

std::string ownerName(const platform::FileOwner& owner) {
    return owner.UserName.empty() ? "user number " + std::to_string(owner.User) : owner.UserName;
}

std::string runAs(const platform::FileOwner& owner, const std::string& commandLine) {
    // runuser takes an account's name; a bare number has none to give it.
    if (owner.UserName.empty()) return "run the command as that user";
    return "run the command as that user: runuser -u " + owner.UserName + " -- velkor-server " + commandLine;
}

} // namespace

Result<void> checkDataOwner(const std::string& path, bool asRoot, const std::string& commandLine) {
    const auto me = platform::effectiveUser();
    if (asRoot && me != rootUser) return fail("--as-root is for root only");
    auto owner = platform::fileOwner(path);
    if (!owner) return fail(owner.error());
    if (!*owner || (*owner)->User == me || (asRoot && me == rootUser)) return {};
    std::string why = "the data folder " + path + " belongs to " + ownerName(**owner) + "; " + runAs(**owner, commandLine);
    if (me == rootUser) why += " (or add --as-root: what it makes is then given to " + ownerName(**owner) + ")";
    return fail(why);
}

Result<void> returnToDataOwner(const std::string& path) {
    if (platform::effectiveUser() != rootUser) return {};
    auto owner = platform::fileOwner(path);
    if (!owner) return fail(owner.error());
    if (!*owner || (*owner)->User == rootUser) return {};
    return platform::handOverTree(path, rootUser, **owner);
}

} // namespace velkor::server
