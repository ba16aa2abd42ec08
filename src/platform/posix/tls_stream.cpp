/*
 * Runs OpenSSL's accept, read and write over a non-blocking socket. Each call is tried first; when
 * it cannot finish, the thread polls for what OpenSSL wants until a deadline, then repeats the
 * call. The handshake and the reads get their deadline from outside, while each write counts its
 * own from its start.
 */
#include "platform/posix/tls_stream.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace velkor::platform::detail {
namespace {

// Waits until sock is ready for events, or until passes.
bool readyBefore(socket_t sock, short events, Clock::time_point until) {
    for (;;) {
        // Rounded up, so that 0.3 ms left still polls for 1 ms; computed again each turn, so an
        // interrupted poll does not restart the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{sock, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// After an OpenSSL call on a non-blocking socket returned result: waits for what it
// wants and says whether to call it again.
bool retryBefore(SSL* ssl, socket_t sock, int result, Clock::time_point until) {
    // The direction comes from OpenSSL, not from the caller's operation: a TLS read may need to
    // send first, and a write to receive.
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return readyBefore(sock, POLLIN, until);
    case SSL_ERROR_WANT_WRITE: return readyBefore(sock, POLLOUT, until);
    default: return false;
    }
}

int clampedSize(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

} // namespace

bool acceptTlsBefore(socket_t sock, SSL* ssl, Clock::time_point until) {
    for (;;) {
        const int result = SSL_accept(ssl);
        if (result == 1) return true;
        if (!retryBefore(ssl, sock, result, until)) return false;
    }
}

bool TlsStream::is_readable() const {
    // Bytes already decrypted do not show on the socket, so poll alone could wait out the deadline
    // with data at hand.
    return earlyRead_ < early_.size() || SSL_pending(ssl_) > 0 || readyBefore(sock_, POLLIN, deadline_.readUntil());
}

bool TlsStream::is_writable() const { return readyBefore(sock_, POLLOUT, Clock::now() + writeLimit_); }

ssize_t TlsStream::read(char* ptr, size_t size) {
    if (earlyRead_ < early_.size()) {
        const auto n = std::min(size, early_.size() - earlyRead_);
        std::memcpy(ptr, early_.data() + earlyRead_, n);
        earlyRead_ += n;
        return static_cast<ssize_t>(n);
    }
    // Taken once before the loop: under holdEachRead a fresh call would move the deadline each
    // time part of a record came.
    const auto until = deadline_.readUntil();
    for (;;) {
        const int got = SSL_read(ssl_, ptr, clampedSize(size));
        if (got > 0) return got;
        if (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN) return 0;
        if (!retryBefore(ssl_, sock_, got, until)) return -1;
    }
}

ssize_t TlsStream::write(const char* ptr, size_t size) {
    const auto until = Clock::now() + writeLimit_;
    for (;;) {
        // A repeat passes the same pointer and length, which OpenSSL by default demands after an
        // unfinished write.
        const int put = SSL_write(ssl_, ptr, clampedSize(size));
        if (put > 0) return put;
        if (!retryBefore(ssl_, sock_, put, until)) return -1;
    }
}

void TlsStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    httplib::detail::get_remote_ip_and_port(sock_, ip, port);
}

void TlsStream::get_local_ip_and_port(std::string& ip, int& port) const {
    httplib::detail::get_local_ip_and_port(sock_, ip, port);
}

} // namespace velkor::platform::detail
