#include "platform/crypto.h"

#include <algorithm>
#include <cstdlib>

#include "platform/win32/win32.h"

#include <bcrypt.h> // after <windows.h>, which it needs

namespace velkor::platform {

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Failing to hash with a built-in algorithm is a broken system, not an input error.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) std::abort();
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
    while (!bytes.empty()) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
        bytes.remove_prefix(chunk);
    }
    BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return digest;
}

Result<std::string> secureRandom(std::size_t n) {
    std::string bytes(n, '\0');
    const auto status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return fail("BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(status)));
    return bytes;
}

} // namespace velkor::platform
