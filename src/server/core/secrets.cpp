/*
 * Makes secrets as hex text and hashes that text, not the raw bytes, so a lookup must hash it as
 * issued.
 */
#include "server/core/secrets.h"

#include "base/text.h"
#include "platform/crypto.h"

namespace velkor::server {

Result<std::string> newSecret(std::size_t bytes) {
    auto random = platform::secureRandom(bytes);
    if (!random) return fail(random.error());
    return hexLower(*random);
}

std::string secretHash(std::string_view secret) { return platform::toHex(platform::sha256(secret)); }

} // namespace velkor::server
