#pragma once
// Who owns a file, who this process is, and handing files over (POSIX only): the
// support server's commands keep its data folder in the hands of one user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::platform {

struct FileOwner {
    std::uint32_t User = 0;
    std::uint32_t Group = 0;
    std::string UserName; // empty when no account has the user's number
};

// The owner of what is at path (a link is followed). nullopt when nothing is
// there; errors: the path cannot be looked at (a folder on the way refuses).
[[nodiscard]] Result<std::optional<FileOwner>> fileOwner(std::string_view path);

// The user this process acts as (its effective user).
[[nodiscard]] std::uint32_t effectiveUser();

// Gives every file and folder under root (root too) that belongs to from to the
// user and group of to. Links are changed themselves, never followed, and the
// walk never leaves root through one. Errors name the path that refused.
[[nodiscard]] Result<void> handOverTree(std::string_view root, std::uint32_t from, const FileOwner& to);

} // namespace velkor::platform
