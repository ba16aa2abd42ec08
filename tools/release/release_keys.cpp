/*
 * Makes P-256 key pairs as PEM text and signs SHA-256 digests with such a key, all through
 * OpenSSL. Signing runs in one line: PEM text becomes a checked key, the key gives a DER
 * signature, and that is rewritten as 64 raw bytes. Nothing is kept between calls, so the two
 * public functions can be called in any order. A failing OpenSSL step ends in an error text of
 * this code's own.
 */
#include "tools/release/release_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "platform/posix/openssl_handles.h"
#include "platform/posix/release_key_pem.h"

namespace velkor::release {
namespace {

using platform::openssl::Bio;
using platform::openssl::PKey;
using platform::openssl::PKeyContext;
using platform::openssl::Signature;

// A private key file is small; a far larger one is not a key.
constexpr std::size_t maxPemSize = 16 * 1024;
constexpr int coordinateSize = 32;

// OpenSSL's error queue belongs to the thread and outlives the failed call; emptied here, it
// cannot leave an old entry to be taken for the cause of a later failure.
[[nodiscard]] std::unexpected<Error> refuse(std::string text) {
    ERR_clear_error();
    return fail(std::move(text));
}

[[nodiscard]] Result<std::string> pemOf(EVP_PKEY* key, bool privateHalf) {
    Bio bio(BIO_new(BIO_s_mem()));
    // A BIO that could not be made counts as nothing written, so both failures end in the one size
    // test below.
    const int written = !bio ? 0
                        : privateHalf
                            ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                            : PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    const long size = written == 1 ? BIO_get_mem_data(bio.get(), &data) : 0;
    if (size <= 0) return refuse("cannot write the key as PEM");
    // The bytes at data belong to the BIO, so they are copied out before it goes.
    return std::string(data, static_cast<std::size_t>(size));
}

// No pass phrase is asked for: the key is kept offline, not behind a phrase typed
// on the same machine (see the release documentation).
[[nodiscard]] Result<PKey> readPrivateKey(std::string_view pem) {
    if (pem.size() > maxPemSize) return refuse("release key: the file is too large for a private key");
    // The BIO reads pem in place, without a copy, so pem must outlive it. The size check above
    // also keeps the cast to int from losing anything.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // With no callback OpenSSL would prompt on the terminal; returning -1 makes an encrypted key
    // fail at once.
    const auto noPassphrase = [](char*, int, int, void*) { return -1; };
    PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key) return refuse("release key: not a readable, unencrypted PEM private key");
    // The public half is held to the very check the server and the tool's verify
    // make, so that nothing is signed that they would refuse.
    auto publicPem = pemOf(key.get(), false);
    if (!publicPem) return fail(publicPem.error());
    if (auto point = platform::releaseKeyFromPem(*publicPem); !point) return fail(point.error());
    return key;
}

// DER stores r and s as integers of varying length, so each is padded on the left to 32 bytes. An
// r that needs only 31 bytes gets one zero byte in front, and s still starts at offset 32.
[[nodiscard]] Result<std::string> rawSignature(const unsigned char* der, std::size_t size) {
    Signature signature(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(size)));
    if (!signature) return refuse("cannot read the signature OpenSSL made");
    std::string raw(2 * coordinateSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out, coordinateSize) != coordinateSize ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out + coordinateSize, coordinateSize) != coordinateSize) {
        return refuse("the signature OpenSSL made does not fit 64 bytes");
    }
    return raw;
}

} // namespace

Result<KeyPair> generateKeyPair() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return refuse("cannot make a P-256 key");
    auto privatePem = pemOf(key.get(), true);
    if (!privatePem) return fail(privatePem.error());
    auto publicPem = pemOf(key.get(), false);
    if (!publicPem) return fail(publicPem.error());
    return KeyPair{std::move(*privatePem), std::move(*publicPem)};
}

Result<std::string> signDigest(std::string_view privatePem, const platform::Sha256Digest& digest) {
    auto key = readPrivateKey(privatePem);
    if (!key) return fail(key.error());
    PKeyContext context(EVP_PKEY_CTX_new(key->get(), nullptr));
    std::size_t size = 0;
    // The digest is signed as it is: naming SHA-256 tells OpenSSL which hash made it and does not
    // hash again. The sign call with a null output only asks for the largest size the signature
    // can have.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1) {
        return refuse("cannot start signing");
    }
    std::string der(size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (EVP_PKEY_sign(context.get(), out, &size, digest.data(), digest.size()) != 1) return refuse("signing failed");
    // The second sign call has set size to the true length, which can be shorter than the buffer.
    return rawSignature(out, size);
}

} // namespace velkor::release
