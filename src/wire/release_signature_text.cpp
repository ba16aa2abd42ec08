#include "wire/release_signature_text.h"

#include "base/base64.h"

namespace velkor {

std::string releaseSignatureFile(std::string_view raw) { return base64Encode(raw) + "\n"; }

Result<std::string> parseReleaseSignature(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    // 64 bytes are 88 base64 characters; a longer text is not looked at further.
    if (text.size() != (releaseSignatureSize + 2) / 3 * 4) return fail("release signature: not one line of 88 characters");
    auto raw = base64Decode(text);
    if (!raw || raw->size() != releaseSignatureSize) return fail("release signature: not the base64 of 64 bytes");
    return *raw;
}

} // namespace velkor
