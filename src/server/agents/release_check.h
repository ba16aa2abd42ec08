#pragma once
// The maker's release signature of an agent file, checked before the server
// offers the file: ECDSA P-256 over the SHA-256 digest of the whole file, with
// the public key of a PEM file (SubjectPublicKeyInfo). The signing key never
// lives on the server; a server that offers only what it can verify cannot be
// made to hand out a file the maker did not sign by a panel password alone.
//
// A signature file (FILE.sig) is one line: the base64 (standard alphabet,
// padded) of the 64-byte raw signature r, then s, each 32 bytes big-endian;
// then a newline.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/crypto.h"

namespace velkor::server {

// The line of a FILE.sig's text, as the jobs answer carries it; errBadRequest for
// any other text (more lines, no base64, not 64 bytes).
[[nodiscard]] Result<std::string> releaseSignatureLine(std::string_view sigFile);

// Succeeds only when line is the signature of digest by the key in pem;
// errBadRequest for a key that is no P-256 public key or a signature that fails.
[[nodiscard]] Result<void> checkReleaseSignature(std::string_view pem, const platform::Sha256Digest& digest,
                                                 std::string_view line);

struct FileDigest {
    platform::Sha256Digest Digest{};
    std::int64_t Size = 0;
};

// The digest of the file at path, read piece by piece.
[[nodiscard]] Result<FileDigest> digestOfFile(std::string_view path);

} // namespace velkor::server
