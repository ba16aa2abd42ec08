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

// The library's TLS server, with each connection taken as admit decides. The
// library's own serving of a connection is private to it, so it is spelled out
// here with the library's same steps.
class TlsServer final : public httplib::SSLServer {
public:
    TlsServer(const std::function<bool(SSL_CTX&)>& setup, Admission admit) : SSLServer(setup), admit_(std::move(admit)) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        return admit_(sock, [this](socket_t parked) { return serveConnection(parked); });
    }

    bool serveConnection(socket_t sock) {
        namespace detail = httplib::detail;
        auto* ssl = detail::ssl_new(
            sock, ssl_context(), ctxMutex_,
            [&](SSL* accepted) {
                return detail::ssl_connect_or_accept_nonblocking(sock, accepted, SSL_accept, read_timeout_sec_,
                                                                 read_timeout_usec_);
            },
            [](SSL*) { return true; });
        bool served = false;
        if (ssl != nullptr) {
            served = detail::process_server_socket_ssl(
                svr_sock_, ssl, sock, keep_alive_max_count_, keep_alive_timeout_sec_, read_timeout_sec_,
                read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
                [this, ssl](httplib::Stream& stream, bool closeConnection, bool& closed) {
                    return process_request(stream, closeConnection, closed, [&](httplib::Request& req) { req.ssl = ssl; });
                });
            detail::ssl_delete(ctxMutex_, ssl, served); // a graceful close only after a whole exchange
        }
        detail::shutdown_socket(sock);
        detail::close_socket(sock);
        return served;
    }

    Admission admit_;
    std::mutex ctxMutex_; // every SSL object of this server is made and freed here
};

} // namespace

Result<TlsListener> makeTlsListener(const std::string& certFile, const std::string& keyFile, Admission admit) {
    auto holder = std::make_shared<IdentityHolder>(certFile, keyFile);
    if (auto read = holder->reload(); !read) return fail(read.error());
    auto server = std::make_unique<TlsServer>(
        [holder](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
            SSL_CTX_set_cert_cb(&ctx, &IdentityHolder::present, holder.get());
            return true;
        },
        std::move(admit));
    if (!server->is_valid()) return fail(opensslError("cannot set up TLS"));
    // The holder lives as long as the reload that the server's owner keeps.
    return TlsListener{.server = std::move(server), .reload = [holder] { return holder->reload(); }};
}

} // namespace velkor::platform::detail
