#pragma once
// velkor-release: the maker's release key and the signatures of agent updates.
//
//   velkor-release keygen --out KEY.pem      KEY.pem (private, mode 0600) and
//                                            KEY.pub.pem beside it; never overwrites
//   velkor-release sign FILE --key KEY.pem   prints FILE's signature line (FILE.sig)
//   velkor-release verify FILE FILE.sig --key KEY.pub.pem
//   velkor-release --help
//
// The signature is ECDSA P-256 over the SHA-256 digest of the whole file, written
// as the wire's signature line (wire/release_signature_text.h).

#include <ostream>
#include <string>
#include <vector>

namespace velkor::release {

// Runs the tool on its arguments (without the program name); the signature and
// the usage asked for go to out, messages to standard error. Exit codes: 0 done
// (verify: the signature is FILE's by the key); 1 the signature is not valid, or
// a file could not be read or written; 2 bad usage, a key file that is not a P-256
// key of the kind asked for, or a keygen that would overwrite a file.
[[nodiscard]] int releaseToolMain(const std::vector<std::string>& args, std::ostream& out);

} // namespace velkor::release
