#include "platform/release_signature.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

#include <bcrypt.h> // after <windows.h>, which it needs

namespace velkor::platform {
namespace {

constexpr std::size_t coordinateSize = 32;

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle != nullptr) BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    ~Key() {
        if (handle != nullptr) BCryptDestroyKey(handle);
    }
};

[[nodiscard]] std::string statusText(NTSTATUS status) {
    char text[32] = {};
    std::snprintf(text, sizeof text, "status 0x%08lx", static_cast<unsigned long>(status));
    return text;
}

// BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y, each as many bytes as cbKey.
[[nodiscard]] std::vector<UCHAR> publicBlob(const ReleaseKey& key) {
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header.cbKey = coordinateSize;
    std::vector<UCHAR> blob(sizeof header + 2 * coordinateSize);
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, key.data() + 1, 2 * coordinateSize);
    return blob;
}

// The blob carries X and Y alone, so the uncompressed form's mark is checked here.
[[nodiscard]] Result<void> importKey(const ReleaseKey& key, Algorithm& algorithm, Key& imported) {
    if (key[0] != 0x04) return fail("release key: not an uncompressed P-256 point");
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (status != 0) return fail("BCryptOpenAlgorithmProvider(ECDSA_P256): " + statusText(status));
    auto blob = publicBlob(key);
    status = BCryptImportKeyPair(algorithm.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, &imported.handle, blob.data(),
                                 static_cast<ULONG>(blob.size()), 0);
    if (status != 0) return fail("release key: not a point of P-256 (BCryptImportKeyPair: " + statusText(status) + ")");
    return {};
}

} // namespace

// BCrypt takes the signature as r then s, each the size of a coordinate: the very
// bytes of a signature file, with no conversion.
Result<void> verifyReleaseSignature(const ReleaseKey& key, const Sha256Digest& digest, std::string_view signature) {
    if (signature.size() != 2 * coordinateSize) {
        return fail("release signature: " + std::to_string(signature.size()) + " bytes, not 64");
    }
    Algorithm algorithm;
    Key imported;
    if (auto made = importKey(key, algorithm, imported); !made) return made;
    std::string bytes(signature);
    Sha256Digest hashed = digest;
    const NTSTATUS status =
        BCryptVerifySignature(imported.handle, nullptr, hashed.data(), static_cast<ULONG>(hashed.size()),
                              reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0);
    if (status != 0) return fail("release signature: not made by the release key for this file (" + statusText(status) + ")");
    return {};
}

} // namespace velkor::platform
