// A release signature line as the jobs answer or a FILE.sig carries it (another
// party's text to the agent and to the server), then checked with OpenSSL.
#include "base/base64.h"
#include "fuzz/fuzz.h"
#include "platform/release_signature.h"
#include "wire/release_signature_text.h"

namespace {

// P-256's base point: a valid key that no input's signature can be made by.
constexpr velkor::platform::ReleaseKey basePoint = {
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
    0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
    0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
    0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor;
    const std::string_view input = fuzz::text(data, size);
    // Only the one text of a value decodes: what decodes encodes back to the input.
    if (const auto bytes = base64Decode(input); bytes && base64Encode(*bytes) != input) __builtin_trap();
    const auto raw = parseReleaseSignature(input);
    if (!raw) return 0;
    const std::string file = releaseSignatureFile(*raw);
    if (file != input && file.substr(0, file.size() - 1) != input) __builtin_trap();
    if (platform::verifyReleaseSignature(basePoint, platform::sha256(input), *raw)) __builtin_trap();
    return 0;
}
