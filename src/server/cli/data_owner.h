#pragma once
// The data folder stays its owner's: a command run by anyone else would leave
// files the service cannot write (a database made by root, say).

#include <string>

#include "base/error.h"

namespace velkor::server {

// Refuses when this process is not the owner of the folder at path, saying which
// user to run commandLine as; root passes with asRoot. A folder not there yet is
// whoever makes it's.
[[nodiscard]] Result<void> checkDataOwner(const std::string& path, bool asRoot, const std::string& commandLine);

// After a command run as root with --as-root: what root made in the folder is
// given to the folder's owner.
[[nodiscard]] Result<void> returnToDataOwner(const std::string& path);

} // namespace velkor::server
