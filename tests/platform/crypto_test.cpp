/*
 * Checks the one-shot sha256 and the incremental Sha256 against the same known digests. A message
 * is hashed whole, then again through update calls of growing size closed by finish, and both
 * results are compared as lowercase hex.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velkor::platform {
namespace {

// The standard vectors, also fed piece by piece: pieces that cross the 64-byte
// blocks at odd places, and an empty piece.
TEST(Sha256, StandardVectors) {
    const struct {
        const char* name;
        std::string message;
        const char* digest;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(sha256(c.message)), c.digest) << c.name;
        Sha256 pieces;
        std::string_view rest = c.message;
        // Sizes run 1, 4, 13, 40, 121, so the 56-byte message goes in as 1, 4, 13 and a last 38,
        // because substr shortens the final piece. The empty message skips the loop.
        for (std::size_t size = 1; !rest.empty(); size = size * 3 + 1) {
            pieces.update(rest.substr(0, size));
            rest.remove_prefix(std::min(size, rest.size()));
        }
        pieces.update("");
        EXPECT_EQ(toHex(pieces.finish()), c.digest) << c.name << " in pieces";
    }
}

} // namespace
} // namespace velkor::platform
