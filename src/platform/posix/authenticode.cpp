#include "platform/authenticode.h"

#include "platform/fs.h"

namespace velkor::platform {

// Nothing here is Authenticode-signed, so there is no signer to compare; the file
// is still opened, so that a missing or unreadable one is not taken for unsigned.
Result<std::optional<AuthenticodeSigner>> authenticodeSigner(const std::string& path) {
    if (auto file = ReadOnlyFile::open(path); !file) return fail(file.error());
    return std::nullopt;
}

} // namespace velkor::platform
