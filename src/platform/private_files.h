#pragma once
// Files and folders for their owner's eyes only (POSIX only): the support server's
// secret, its database and the copies made of it.

#include <string_view>

#include "base/error.h"

namespace velkor::platform {

// Closes every file and folder this process creates from now on to the group and
// to others (umask 077), whatever mode its creator asks for: the last line of
// defence for a file created without an explicit private mode.
void keepNewFilesPrivate();

// As createExclusive, but the file is created with mode 0600, never readable by
// anyone else even for a moment. Errors: something exists at path (a link too),
// or the folder refuses.
[[nodiscard]] Result<void> createPrivateExclusive(std::string_view path, std::string_view bytes);

// Takes the group's and others' permissions away from the folder at path (0755
// becomes 0700); the folder may be reached through a link. Returns whether the mode
// changed: false where it was private already or nothing is there.
[[nodiscard]] Result<bool> restrictFolderToOwner(std::string_view path);

// The same for the regular file at path (0644 becomes 0600). A link there is not
// followed, and neither it nor any other kind of file is changed (false): what it
// names is not this program's to change.
[[nodiscard]] Result<bool> restrictFileToOwner(std::string_view path);

} // namespace velkor::platform
