/*
 * Hashes with SHA-256 through an OpenSSL digest context, and draws random bytes from the kernel. A
 * hash is started by the constructor, fed by update in as many pieces as the caller likes, and
 * closed by finish.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velkor::platform {

// Failing to hash with a built-in algorithm is a broken system, not an input error:
// every failure below aborts.
struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // Checking the context here lets update and finish use it without a check.
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    // This finalises the context and nothing here starts it again, so finish is the last call on a
    // hash.
    if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &size) != 1) std::abort();
    return digest;
}

Result<std::string> secureRandom(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t filled = 0;
    while (filled < n) {
        const ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("getrandom: ") + std::strerror(errno));
        }
        // getrandom may deliver less than asked: with 300 wanted and 256 delivered, the next call
        // asks for 44 at offset 256.
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace velkor::platform
