#include "app/release_key.h"

#include <gtest/gtest.h>

#include "support/release_fixtures.h"
#ifndef _WIN32
#include "platform/posix/release_key_pem.h"
#endif

namespace velkor {
namespace {

namespace fixtures = test::release;

// The key compiled in is the one the build's private half signs with: a signature
// made by OpenSSL's command line at build time verifies with it, here and under Wine.
TEST(CompiledReleaseKey, VerifiesTheBuildsTestSignature) {
    if (fixtures::buildReleaseSignature.empty()) {
        GTEST_SKIP() << "the build was given its release key; it holds no private half to sign with";
    }
    const std::string signature = fixtures::fromHex(fixtures::buildReleaseSignature);
    const auto verdict = platform::verifyReleaseSignature(releaseKey, platform::sha256(fixtures::signedFile), signature);
    EXPECT_TRUE(verdict) << verdict.error().text();
    EXPECT_FALSE(platform::verifyReleaseSignature(releaseKey, platform::sha256("another file"), signature));
    EXPECT_FALSE(platform::verifyReleaseSignature(releaseKey, platform::sha256(fixtures::signedFile),
                                                  fixtures::fromHex(fixtures::signature_a)));
}

#ifndef _WIN32
// The build's own derivation of the point from the PEM agrees with OpenSSL's
// reading of the same file, whichever key the build was given.
TEST(CompiledReleaseKey, IsThePointOfTheBuildsPem) {
    const auto key = platform::releaseKeyFromPem(fixtures::buildReleasePem);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, releaseKey);
}
#endif

} // namespace
} // namespace velkor
