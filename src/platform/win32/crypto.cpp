#include "platform/crypto.h"

#include <algorithm>
#include <cstdlib>

#include "platform/win32/win32.h"

#include <bcrypt.h> // after <windows.h>, which it needs

namespace velkor::platform {

// Failing to hash with a built-in algorithm is a broken system, not an input error:
// every failure below aborts.
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) std::abort();
    if (BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0) != 0) {
            std::abort();
        }
        bytes.remove_prefix(chunk);
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    if (BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0) != 0) std::abort();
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
