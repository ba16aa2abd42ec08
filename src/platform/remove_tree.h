#pragma once
// Removing a folder with everything in it, never following a link out of it.

#include <string_view>

#include "base/error.h"

namespace velkor::platform {

// Removes path and everything under it. A symbolic link, junction or other
// reparse point, met inside or at path itself, is removed as the link it is:
// never entered, and what it points to is never touched, so a link cannot lead
// the removal out of the tree. An entry that cannot be removed (a file another
// process holds open, say) is left, together with the folders above it, and the
// rest is still removed; the error names the first such entry. A path that does
// not exist is success.
[[nodiscard]] Result<void> removeTree(std::string_view path);

} // namespace velkor::platform
