#pragma once
// The Authenticode signer of a Windows program: who signed the file, once the
// system has verified that the signature is the file's.

#include <optional>
#include <string>

#include "base/error.h"

namespace velkor::platform {

struct AuthenticodeSigner {
    std::string Thumbprint; // SHA-256 of the signer certificate's DER, 64 lower-case hexadecimal digits
    // SHA-256 of the certificate's public key, in the same form: what a renewal
    // of the certificate with the same key keeps.
    std::string KeyDigest;
    // Its subject as Windows writes it ("CN=Velkor Drivers Test Signing, O=Velkor
    // Technology"), for people: one line, without control characters, at most 256 bytes.
    std::string Subject;
};

// Windows: nothing when path carries no Authenticode signature; an error when it
// carries one that does not verify (WinVerifyTrust, revocation not checked: an
// agent may be offline) or when path cannot be read; else the signer. The chain
// must be one the system trusts (under Wine any chain verifies: it proves the
// digest, not the trust), so a signer is only ever named for a file whose
// signature holds.
// Linux: the application's files are never signed there, so a file that exists
// has no signer (nothing); one that does not is an error.
[[nodiscard]] Result<std::optional<AuthenticodeSigner>> authenticodeSigner(const std::string& path);

} // namespace velkor::platform
