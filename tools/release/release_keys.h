#pragma once
// The private half of the release key: made and used only by velkor-release, on
// the maker's own machine (never on the support server).

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/crypto.h"

namespace velkor::release {

struct KeyPair {
    std::string privatePem; // PKCS#8 "PRIVATE KEY", unencrypted
    std::string publicPem;  // "PUBLIC KEY" (SubjectPublicKeyInfo)
};

// A fresh P-256 key pair from the system's random source.
[[nodiscard]] Result<KeyPair> generateKeyPair();

// The raw 64-byte signature (r, then s) of digest by the private key in pem.
// Fails on a PEM that is not a P-256 private key of a named curve.
[[nodiscard]] Result<std::string> signDigest(std::string_view privatePem, const platform::Sha256Digest& digest);

} // namespace velkor::release
