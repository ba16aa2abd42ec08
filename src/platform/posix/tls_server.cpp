#include "platform/tls_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/posix/tls_arrival.h"
#include "platform/posix/tls_stream.h"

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

// Mozilla's "intermediate" profile: TLS 1.2 only with ECDHE and an AEAD cipher
// (static RSA has no forward secrecy, CBC with SHA-1 invites padding oracles), and
// TLS 1.3, whose suites are all of that kind.
constexpr const char* tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The library's TLS server, with each connection taken as admit decides and held
// to the listener's deadlines (tls_stream.h). The library's own serving of a
// connection is private to it, so it is spelled out here with the library's same
// steps.
class TlsServer final : public httplib::SSLServer {
public:
    TlsServer(const std::function<bool(SSL_CTX&)>& setup, const ServerLimits& limits, Admission admit)
        : SSLServer(setup), handshakeLimit_(limits.handshakeTimeout), headerLimit_(limits.headerTimeout),
          readLimit_(limits.readTimeout), admit_(std::move(admit)) {}

private:
    // The handshake and the header are done while the connection waits without a
    // thread (tls_arrival.h); where it cannot wait, on the thread as it is served.
    bool process_and_close_socket(socket_t sock) override {
        auto arrival = newArrival(sock);
        if (!arrival) {
            httplib::detail::close_socket(sock);
            return false;
        }
        const auto serve = [this, arrival](socket_t parked, Clock::time_point firstByte) {
            return serveConnection(parked, *arrival, firstByte);
        };
        return admit_(sock, serve, [arrival](Clock::time_point firstByte) { return arrival->advance(firstByte); });
    }

    std::shared_ptr<TlsArrival> newArrival(socket_t sock) {
        SSL* ssl = nullptr;
        {
            std::lock_guard lock(ctxMutex_);
            ssl = SSL_new(ssl_context());
        }
        if (ssl == nullptr) return nullptr;
        httplib::detail::set_nonblocking(sock, true); // for good: every wait is bounded here
        SSL_set_fd(ssl, static_cast<int>(sock));
        return std::make_shared<TlsArrival>(ssl, ctxMutex_, handshakeLimit());
    }

    std::chrono::seconds handshakeLimit() const { return std::min(handshakeLimit_, readLimit_); }

    // The deadlines run from the first byte: until then the connection waited
    // without a thread, and no longer than the read limit.
    bool serveConnection(socket_t sock, TlsArrival& arrival, Clock::time_point firstByte) {
        bool served = false;
        if (arrival.handshaken() || acceptTlsBefore(sock, arrival.ssl(), firstByte + handshakeLimit())) {
            served = serveRequest(sock, arrival, firstByte);
        }
        arrival.release(served); // a graceful close only after a whole exchange
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
        return served;
    }

    bool serveRequest(socket_t sock, TlsArrival& arrival, Clock::time_point firstByte) {
        if (svr_sock_ == INVALID_SOCKET) return false;
        SSL* ssl = arrival.ssl();
        RequestDeadline deadline(firstByte, headerLimit_, readLimit_);
        TlsStream stream(sock, ssl, deadline, std::chrono::seconds(write_timeout_sec_), arrival.takeDecrypted());
        const ServingDeadline serving(deadline);
        bool closed = false;
        return process_request(stream, true, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
    }

    std::chrono::seconds handshakeLimit_;
    std::chrono::seconds headerLimit_;
    std::chrono::seconds readLimit_;
    Admission admit_;
    std::mutex ctxMutex_; // every SSL object of this server is made and freed here
};

} // namespace

Result<TlsListener> makeTlsListener(const ServerLimits& limits, Admission admit) {
    auto holder = std::make_shared<IdentityHolder>(limits.tlsCertFile, limits.tlsKeyFile);
    if (auto read = holder->reload(); !read) return fail(read.error());
    auto server = std::make_unique<TlsServer>(
        [holder](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
            // Thousands of connections may wait on their header: one holds OpenSSL's
            // record buffers only while a record is under way.
            SSL_CTX_set_mode(&ctx, SSL_MODE_RELEASE_BUFFERS);
            SSL_CTX_set_cert_cb(&ctx, &IdentityHolder::present, holder.get());
            return SSL_CTX_set_cipher_list(&ctx, tls12Suites) == 1;
        },
        limits, std::move(admit));
    if (!server->is_valid()) return fail(opensslError("cannot set up TLS"));
    // The holder lives as long as the reload that the server's owner keeps.
    return TlsListener{.server = std::move(server), .reload = [holder] { return holder->reload(); }};
}

} // namespace velkor::platform::detail
