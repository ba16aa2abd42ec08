#include "platform/release_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "support/release_fixtures.h"

namespace velkor::platform {
namespace {

namespace fixtures = test::release;

// The order n of P-256's base point: r and s must lie in 1..n-1.
constexpr std::string_view curveOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

std::string withR(std::string_view rHex) { return fixtures::fromHex(rHex) + fixtures::fromHex(fixtures::signature_a).substr(32); }
std::string withS(std::string_view sHex) { return fixtures::fromHex(fixtures::signature_a).substr(0, 32) + fixtures::fromHex(sHex); }

std::string flippedBit(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

// Signatures made by OpenSSL's command line at build time, so that both builds'
// implementations are held to the same ones.
TEST(ReleaseSignature, SignaturesOfTheBuildsFixtures) {
    const ReleaseKey keyA = fixtures::keyFromHex(fixtures::key_a);
    const ReleaseKey keyB = fixtures::keyFromHex(fixtures::key_b);
    const Sha256Digest file = sha256(fixtures::signedFile);
    const std::string signatureA = fixtures::fromHex(fixtures::signature_a);
    const std::string signatureB = fixtures::fromHex(fixtures::signature_b);
    const struct {
        const char* name;
        const ReleaseKey& key;
        Sha256Digest digest;
        std::string signature;
        bool valid;
    } cases[] = {
        {"the right signature", keyA, file, signatureA, true},
        {"the other key's right signature", keyB, file, signatureB, true},
        {"another key's signature", keyA, file, signatureB, false},
        {"the digest of another file", keyA, sha256("VelkorDrivers.exe, another build\n"), signatureA, false},
        {"one bit of r changed", keyA, file, flippedBit(signatureA, 5), false},
        {"one bit of s changed", keyA, file, flippedBit(signatureA, 60), false},
        {"cut short", keyA, file, signatureA.substr(0, 63), false},
        {"lengthened", keyA, file, signatureA + '\0', false},
        {"empty", keyA, file, "", false},
        {"DER instead of raw", keyA, file, "\x30\x06\x02\x01\x01\x02\x01\x01", false},
        {"all zero", keyA, file, std::string(64, '\0'), false},
        {"r zero", keyA, file, withR(std::string(64, '0')), false},
        {"s zero", keyA, file, withS(std::string(64, '0')), false},
        {"r the curve's order", keyA, file, withR(curveOrder), false},
        {"s the curve's order", keyA, file, withS(curveOrder), false},
        {"r all ones", keyA, file, withR(std::string(64, 'f')), false},
        {"s all ones", keyA, file, withS(std::string(64, 'f')), false},
    };
    for (const auto& c : cases) {
        const auto verdict = verifyReleaseSignature(c.key, c.digest, c.signature);
        EXPECT_EQ(verdict.has_value(), c.valid) << c.name << (verdict ? "" : ": " + verdict.error().text());
    }
}

// A key that is not a point of the curve is refused, whatever the signature.
TEST(ReleaseSignature, KeysThatAreNoPoint) {
    const ReleaseKey keyA = fixtures::keyFromHex(fixtures::key_a);
    ReleaseKey offCurve = keyA;
    offCurve[64] ^= 0x01;
    ReleaseKey compressedMark = keyA;
    compressedMark[0] = 0x02;
    ReleaseKey hybridMark = keyA;
    hybridMark[0] = static_cast<std::uint8_t>(0x06 | (keyA[64] & 1));
    const struct {
        const char* name;
        ReleaseKey key;
    } cases[] = {
        {"Y changed", offCurve},
        {"a compressed point's mark", compressedMark},
        {"the hybrid form's mark", hybridMark},
        {"all zero", ReleaseKey{}},
    };
    const std::string signature = fixtures::fromHex(fixtures::signature_a);
    for (const auto& c : cases) {
        EXPECT_FALSE(verifyReleaseSignature(c.key, sha256(fixtures::signedFile), signature)) << c.name;
    }
}

} // namespace
} // namespace velkor::platform
