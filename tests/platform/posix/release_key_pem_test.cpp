/*
 * Checks that releaseKeyFromPem accepts exactly one public P-256 key in PEM form, with nothing but
 * white space around it, and yields the same key as the hex fixture. Other key types, other
 * encodings of the curve, damaged text and extra content must come back as errors.
 */
#include "platform/posix/release_key_pem.h"

#include <gtest/gtest.h>

#include <string>

#include "support/release_fixtures.h"

namespace velkor::platform {
namespace {

namespace fixtures = test::release;

TEST(ReleaseKeyPem, TheP256KeyOfTheFixtures) {
    const auto key = releaseKeyFromPem(fixtures::pem_a);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, fixtures::keyFromHex(fixtures::key_a));
    const auto spaced = releaseKeyFromPem("\n" + std::string(fixtures::pem_a) + "\r\n\n");
    ASSERT_TRUE(spaced) << spaced.error().text();
    EXPECT_EQ(*spaced, *key);
}

// Replaces the 40th character of the first base64 line. It picks A, or B where an A stands, so the
// text surely changes yet keeps its length and alphabet.
std::string damaged(std::string_view pem) {
    std::string text(pem);
    const auto at = text.find('\n') + 40;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

TEST(ReleaseKeyPem, EverythingElseIsRefused) {
    const std::string pem(fixtures::pem_a);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a key on P-384", std::string(fixtures::pem_p384)},
        {"an RSA key", std::string(fixtures::pem_rsa)},
        {"P-256 given by explicit parameters", std::string(fixtures::pem_explicit)},
        {"a private key", std::string(fixtures::pem_private_a)},
        {"garbage", "not a key at all"},
        {"empty", ""},
        {"a PEM with its base64 damaged", damaged(pem)},
        {"a PEM cut short", pem.substr(0, pem.size() - 30)},
        {"text before the PEM", "key:\n" + pem},
        {"text after the PEM", pem + "\nmore"},
        {"two keys", pem + "\n" + pem},
        {"a huge file", pem + std::string(1 << 20, '\n')},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(releaseKeyFromPem(c.text)) << c.name;
    }
}

} // namespace
} // namespace velkor::platform
