#include "platform/posix/release_key_pem.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/posix/openssl_handles.h"

namespace velkor::platform {
namespace {

// A P-256 public key's PEM is under 200 bytes; anything far larger is not one.
constexpr std::size_t maxPemSize = 16 * 1024;
constexpr std::string_view beginLine = "-----BEGIN PUBLIC KEY-----";

using openssl::Bio;
using openssl::Number;
using openssl::PKey;

[[nodiscard]] std::unexpected<Error> refuse(std::string text) {
    ERR_clear_error();
    return fail("release key: " + std::move(text));
}

constexpr std::string_view whitespace = " \t\r\n";

[[nodiscard]] bool blank(std::string_view text) { return text.find_first_not_of(whitespace) == std::string_view::npos; }

[[nodiscard]] std::string_view trimmedFront(std::string_view text) {
    const auto start = text.find_first_not_of(whitespace);
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// OpenSSL's PEM reader skips any text before the block and stops after it; a key
// file is the block alone, so what surrounds it is checked here.
[[nodiscard]] Result<PKey> readPublicKey(std::string_view pem) {
    if (pem.size() > maxPemSize) return refuse("the file is too large for a public key");
    if (!trimmedFront(pem).starts_with(beginLine)) return refuse("not a PEM \"PUBLIC KEY\"");
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return refuse("out of memory");
    PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return refuse("not a readable PEM \"PUBLIC KEY\"");
    char* rest = nullptr;
    const long restSize = BIO_get_mem_data(bio.get(), &rest);
    if (restSize > 0 && !blank(std::string_view(rest, static_cast<std::size_t>(restSize)))) {
        return refuse("text after the key");
    }
    return key;
}

// A key given by explicit curve parameters is refused even when they are those of
// P-256: only the named curve is the form a release key is made in.
[[nodiscard]] bool isP256(EVP_PKEY* key) {
    char group[64] = {};
    char encoding[64] = {};
    std::size_t size = 0;
    return EVP_PKEY_is_a(key, "EC") == 1 &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &size) == 1 &&
           std::strcmp(group, "prime256v1") == 0 &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, &size) == 1 &&
           std::strcmp(encoding, OSSL_PKEY_EC_ENCODING_GROUP) == 0;
}

} // namespace

Result<ReleaseKey> releaseKeyFromPem(std::string_view pem) {
    auto key = readPublicKey(pem);
    if (!key) return fail(key.error());
    if (!isP256(key->get())) return refuse("not an ECDSA key on the P-256 curve");
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    const bool read = EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                      EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    const Number ownX(x);
    const Number ownY(y);
    ReleaseKey point{};
    point[0] = 0x04;
    if (!read || BN_bn2binpad(x, point.data() + 1, 32) != 32 || BN_bn2binpad(y, point.data() + 33, 32) != 32) {
        return refuse("cannot read the key's point");
    }
    return point;
}

} // namespace velkor::platform
