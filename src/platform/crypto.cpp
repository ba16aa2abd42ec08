/*
 * Hashes a whole buffer through the piecewise Sha256 and writes digests as hex text.
 */
#include "platform/crypto.h"

#include "base/text.h"

namespace velkor::platform {

Sha256Digest sha256(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string toHex(const Sha256Digest& digest) {
    // The explicit size keeps zero bytes in the digest.
    return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

} // namespace velkor::platform
