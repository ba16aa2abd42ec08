#include "platform/tls_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <mutex>

namespace velkor::platform::detail {
namespace {

std::string opensslError(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// A certificate with its chain and key, as read from their files at one moment.
struct Identity {
    X509* leaf = nullptr;
    STACK_OF(X509)* chain = sk_X509_new_null();
    EVP_PKEY* key = nullptr;

    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity() {
        X509_free(leaf);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};

Result<std::shared_ptr<Identity>> readIdentity(const std::string& certFile, const std::string& keyFile) {
    auto identity = std::make_shared<Identity>();
    BIO* certs = BIO_new_file(certFile.c_str(), "r");
    if (certs == nullptr) return fail(opensslError("cannot read the certificate " + certFile));
    identity->leaf = PEM_read_bio_X509_AUX(certs, nullptr, nullptr, nullptr);
    while (X509* next = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) sk_X509_push(identity->chain, next);
    ERR_clear_error(); // the end of the file ends the chain
    BIO_free(certs);
    if (identity->leaf == nullptr) return fail("no certificate in " + certFile);
    BIO* key = BIO_new_file(keyFile.c_str(), "r");
    if (key == nullptr) return fail(opensslError("cannot read the key " + keyFile));
    identity->key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    BIO_free(key);
    if (identity->key == nullptr) return fail(opensslError("no private key in " + keyFile));
    if (X509_check_private_key(identity->leaf, identity->key) != 1) {
        return fail(opensslError("the key " + keyFile + " does not belong to the certificate " + certFile));
    }
    return identity;
}

// The identity handshakes present, replaced whole on a reload.
class IdentityHolder {
public:
    IdentityHolder(std::string certFile, std::string keyFile)
        : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

    Result<void> reload() {
        auto read = readIdentity(certFile_, keyFile_);
        if (!read) return fail(read.error());
        std::lock_guard lock(mutex_);
        current_ = std::move(*read);
        return {};
    }

    // Called by OpenSSL at each handshake, before the certificate is sent.
    static int present(SSL* ssl, void* self) {
        std::shared_ptr<Identity> identity;
        {
            auto* holder = static_cast<IdentityHolder*>(self);
            std::lock_guard lock(holder->mutex_);
            identity = holder->current_;
        }
        if (!identity) return 0;
        return SSL_use_certificate(ssl, identity->leaf) == 1 && SSL_use_PrivateKey(ssl, identity->key) == 1 &&
                       SSL_set1_chain(ssl, identity->chain) == 1
                   ? 1
                   : 0;
    }

private:
    const std::string certFile_;
    const std::string keyFile_;
    std::mutex mutex_;
    std::shared_ptr<Identity> current_;
};

} // namespace

Result<TlsListener> makeTlsListener(const std::string& certFile, const std::string& keyFile) {
    auto holder = std::make_shared<IdentityHolder>(certFile, keyFile);
    if (auto read = holder->reload(); !read) return fail(read.error());
    auto server = std::make_unique<httplib::SSLServer>([holder](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_cert_cb(&ctx, &IdentityHolder::present, holder.get());
        return true;
    });
    if (!server->is_valid()) return fail(opensslError("cannot set up TLS"));
    // The holder lives as long as the reload that the server's owner keeps.
    return TlsListener{.server = std::move(server), .reload = [holder] { return holder->reload(); }};
}

} // namespace velkor::platform::detail
