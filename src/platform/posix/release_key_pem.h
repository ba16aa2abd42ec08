#pragma once
// The release public key as the server and the release tool read it.

#include <string_view>

#include "base/error.h"
#include "platform/release_signature.h"

namespace velkor::platform {

// The point of a PEM "PUBLIC KEY" (SubjectPublicKeyInfo) of an EC key on P-256.
// Fails on anything else: another curve, another algorithm, a private key, text
// that is no PEM, or a PEM with more than one key's worth of trailing data.
[[nodiscard]] Result<ReleaseKey> releaseKeyFromPem(std::string_view pem);

} // namespace velkor::platform
