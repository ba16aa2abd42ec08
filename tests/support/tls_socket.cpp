/*
 * Opens a loopback TCP connection, completes a TLS handshake on it and then reads or writes
 * through OpenSSL. The constructor records in handshaken_ whether all of that worked, and the
 * other methods give up early when it did not. waiting() and receiveAll() share received_ and
 * ended_: bytes that a look at the connection happens to read are kept for the next receiveAll(),
 * and an end once seen is remembered.
 */
#include "support/tls_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace velkor::test {
namespace {

// One context serves all connections of the program; it is made on first use and never freed.
SSL_CTX* clientContext() {
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

// The limit applies to each single wait on the socket, and 0 would mean waiting without end.
void limitWaits(int s, std::chrono::seconds limit) {
    timeval tv{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connectFrom(int port, const std::string& from) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{.sin_family = AF_INET};
    if (!from.empty() && (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
                          ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
        ::close(s);
        return -1;
    }
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

} // namespace

TlsConnection::TlsConnection(int port, const std::string& from, std::chrono::seconds limit) {
    socket_ = connectFrom(port, from);
    if (socket_ < 0) return;
    limitWaits(socket_, limit);
    SSL* ssl = SSL_new(clientContext());
    ssl_ = ssl;
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, socket_);
    handshaken_ = SSL_connect(ssl) == 1;
    // OpenSSL keeps errors in a queue per thread, and SSL_get_error looks at it. An error left
    // there would make a later read, even on another connection, look like a failure.
    ERR_clear_error();
}

TlsConnection::~TlsConnection() {
    SSL_free(static_cast<SSL*>(ssl_));
    // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it is closed here.
    if (socket_ >= 0) ::close(socket_);
}

bool TlsConnection::handshaken() const { return handshaken_; }

bool TlsConnection::send(std::string_view bytes) {
    if (!handshaken_) return false;
    const int put = SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    ERR_clear_error();
    // Without partial writes enabled, SSL_write succeeds only once all the bytes are written.
    return put == static_cast<int>(bytes.size());
}

bool TlsConnection::waiting() {
    // Bytes already kept count as an answer, so they are not waited for again.
    if (!handshaken_ || ended_ || !received_.empty()) return false;
    pollfd watched{socket_, POLLIN, 0};
    if (::poll(&watched, 1, 0) == 0) return true;
    // Whatever came is read without waiting: tickets alone leave it waiting.
    const int flags = ::fcntl(socket_, F_GETFL);
    ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    auto* ssl = static_cast<SSL*>(ssl_);
    // Session tickets are consumed inside this call, which then asks for more input: not an end,
    // and received_ stays empty, so the result is still true. The old flags are put back
    // afterwards because receiveAll() relies on blocking reads with a limit.
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
    else ended_ = SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ;
    ERR_clear_error();
    ::fcntl(socket_, F_SETFL, flags);
    return !ended_ && received_.empty();
}

RawAnswer TlsConnection::receiveAll(std::chrono::seconds limit) {
    RawAnswer answer{.bytes = std::move(received_), .ended = ended_ || !handshaken_};
    // A moved-from string has no specified content, so it is emptied explicitly.
    received_.clear();
    if (answer.ended) return answer;
    limitWaits(socket_, limit);
    auto* ssl = static_cast<SSL*>(ssl_);
    char buffer[4096];
    for (;;) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got > 0) {
            answer.bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // A receive limit that passed shows as a read to retry; any other end
        // (a close, with or without its notice, or a reset) as an end.
        const int error = SSL_get_error(ssl, got);
        answer.ended = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
        ERR_clear_error();
        // Remembered so that later calls return at once; after a passed limit it stays false and
        // another receiveAll() can go on reading.
        ended_ = answer.ended;
        return answer;
    }
}

} // namespace velkor::test
