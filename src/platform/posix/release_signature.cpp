#include "platform/release_signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

#include "platform/posix/openssl_handles.h"

namespace velkor::platform {
namespace {

using openssl::ParamBuilder;
using openssl::Params;
using openssl::PKey;
using openssl::PKeyContext;
using openssl::Signature;

constexpr std::size_t halfSize = 32;

// OpenSSL's errors queue per thread; a refusal must not leave them for the next
// unrelated call to find.
[[nodiscard]] std::unexpected<Error> refuse(std::string text) {
    ERR_clear_error();
    return fail(std::move(text));
}

// The point is decoded by OpenSSL, which refuses a point off the curve; the
// leading byte is checked here because OpenSSL would also take the hybrid form.
[[nodiscard]] Result<PKey> importKey(const ReleaseKey& key) {
    if (key[0] != 0x04) return refuse("release key: not an uncompressed P-256 point");
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, key.data(), key.size()) != 1) {
        return refuse("release key: cannot build its parameters");
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return refuse("release key: not a point of P-256");
    }
    return PKey(made);
}

// r and s as the DER SEQUENCE that OpenSSL verifies; a value of r or s outside
// 1..n-1 is refused by the verification itself.
[[nodiscard]] Result<std::string> derSignature(std::string_view raw) {
    if (raw.size() != 2 * halfSize) {
        return refuse("release signature: " + std::to_string(raw.size()) + " bytes, not 64");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    BIGNUM* r = BN_bin2bn(bytes, halfSize, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + halfSize, halfSize, nullptr);
    Signature signature(ECDSA_SIG_new());
    if (r == nullptr || s == nullptr || !signature || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return refuse("release signature: out of memory");
    }
    unsigned char* der = nullptr;
    const int size = i2d_ECDSA_SIG(signature.get(), &der);
    if (size <= 0) return refuse("release signature: cannot encode it");
    std::string encoded(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return encoded;
}

} // namespace

Result<void> verifyReleaseSignature(const ReleaseKey& key, const Sha256Digest& digest, std::string_view signature) {
    auto der = derSignature(signature);
    if (!der) return fail(der.error());
    auto pkey = importKey(key);
    if (!pkey) return fail(pkey.error());
    PKeyContext context(EVP_PKEY_CTX_new(pkey->get(), nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
        return refuse("release signature: cannot start the verification");
    }
    const int verdict = EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(der->data()),
                                        der->size(), digest.data(), digest.size());
    if (verdict != 1) return refuse("release signature: not made by the release key for this file");
    return {};
}

} // namespace velkor::platform
