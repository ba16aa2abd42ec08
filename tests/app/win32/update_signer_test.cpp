// The Authenticode signer comparison of a staged update, on the build's own
// signed VelkorDrivers.exe and copies of it. Each copy carries a valid release
// signature by a key made here with BCrypt, so that only the signer decides.

#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/update/staging.h"
#include "base/base64.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/children.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

std::string builtProgram(std::string_view file) { return platform::joinPath(test::dirName(test::selfPath()), file); }

// A throw-away P-256 key pair that lives as long as the test.
class ThrowAwayReleaseKey {
public:
    ThrowAwayReleaseKey() {
        if (BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0 ||
            BCryptGenerateKeyPair(algorithm_, &key_, 256, 0) != 0 || BCryptFinalizeKeyPair(key_, 0) != 0) {
            return;
        }
        std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
        ULONG size = 0;
        if (BCryptExportKey(key_, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(), static_cast<ULONG>(blob.size()), &size, 0) ==
                0 &&
            size == blob.size()) {
            publicKey_[0] = 0x04;
            std::memcpy(publicKey_.data() + 1, blob.data() + sizeof(BCRYPT_ECCKEY_BLOB), 64);
            made_ = true;
        }
    }
    ~ThrowAwayReleaseKey() {
        if (key_ != nullptr) BCryptDestroyKey(key_);
        if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    ThrowAwayReleaseKey(const ThrowAwayReleaseKey&) = delete;
    ThrowAwayReleaseKey& operator=(const ThrowAwayReleaseKey&) = delete;

    [[nodiscard]] bool made() const { return made_; }
    [[nodiscard]] const platform::ReleaseKey& publicKey() const { return publicKey_; }

    // The offer of a file as the server would make it, signed by this key.
    [[nodiscard]] AgentUpdate offerOf(std::string_view bytes) const {
        auto digest = platform::sha256(bytes);
        std::string signature(64, '\0');
        ULONG size = 0;
        if (BCryptSignHash(key_, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                           reinterpret_cast<PUCHAR>(signature.data()), 64, &size, 0) != 0) {
            signature.clear();
        }
        return {.Version = "1.0.2",
                .Size = static_cast<std::int64_t>(bytes.size()),
                .Sha256 = platform::toHex(digest),
                .Signature = base64Encode(signature),
                .Url = "/api/agent/1.0.2"};
    }

private:
    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_KEY_HANDLE key_ = nullptr;
    platform::ReleaseKey publicKey_{};
    bool made_ = false;
};

TEST(UpdateSigner, TheStagedFileMustShareTheRunningExecutablesSigner) {
    const ThrowAwayReleaseKey key;
    ASSERT_TRUE(key.made());
    const auto built = platform::readFile(builtProgram("VelkorDrivers.exe"));
    ASSERT_TRUE(built);
    auto tampered = *built;
    tampered[tampered.size() / 2] ^= 1;
    const auto read = [](const char* file) { return platform::readFile(builtProgram(file)).value_or(""); };
    const std::string signedRunning = builtProgram("VelkorDrivers.exe");
    const std::string unsignedRunning = builtProgram("VelkorDrivers-unsigned.exe");
    const struct {
        const char* name;
        std::string running;
        std::string staged;
        const char* reason; // the start of the error; empty: accepted
    } cases[] = {
        {"the same signer", signedRunning, *built, ""},
        {"another signer", signedRunning, read("VelkorDrivers-other-signer.exe"), "update signer: CN=Velkor Drivers Other"},
#if VELKOR_RENEWED_SIGNER
        {"the same key, its certificate renewed", signedRunning, read("VelkorDrivers-renewed-signer.exe"), ""},
#endif
        {"unsigned", signedRunning, read("VelkorDrivers-unsigned.exe"), "update signer: not signed"},
        {"changed after signing", signedRunning, tampered, "update signer: "},
        {"any signer, the running one unsigned", unsignedRunning, read("VelkorDrivers-other-signer.exe"), ""},
        {"unsigned, the running one unsigned", unsignedRunning, read("VelkorDrivers-unsigned.exe"), ""},
        {"the running one unreadable", builtProgram("missing.exe"), *built, "running executable's signer"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.staged.size(), 0u);
        const auto staged = dir.file("VelkorDrivers-staged.exe");
        ASSERT_TRUE(platform::writeFile(staged, c.staged));
        const auto verified = verifyStaged(staged, key.offerOf(c.staged), key.publicKey(), c.running);
        if (*c.reason == '\0') {
            EXPECT_TRUE(verified) << verified.error().text();
        } else {
            ASSERT_FALSE(verified);
            EXPECT_TRUE(verified.error().text().starts_with(c.reason)) << verified.error().text();
        }
    }
}

} // namespace
} // namespace velkor
