#pragma once
// The release signature that an agent update carries: ECDSA on P-256 over the
// SHA-256 digest of the whole file, checked with the platform's own cryptography
// (OpenSSL on Linux, BCrypt on Windows).

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "platform/crypto.h"

namespace velkor::platform {

// An ECDSA P-256 public key as its uncompressed point: 0x04, then X and Y.
using ReleaseKey = std::array<std::uint8_t, 65>;

// Succeeds only when signature (64 bytes: r, then s) is key's signature of digest.
// Fails with a text for people when it is not, when the signature is not 64 bytes,
// or when key is not a point of the curve.
[[nodiscard]] Result<void> verifyReleaseSignature(const ReleaseKey& key, const Sha256Digest& digest,
                                                  std::string_view signature);

} // namespace velkor::platform
