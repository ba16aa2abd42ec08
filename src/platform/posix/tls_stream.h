#pragma once
// A TLS connection held to its request's deadlines (private to this layer). The
// library's own TLS stream waits up to its read limit for each read and blocks in
// OpenSSL while a record trickles in, so a client sending a byte now and then kept
// a thread for as long as it liked; here the socket stays non-blocking and every
// wait, in the handshake too, is bounded by a deadline counted from the first byte.

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "platform/request_deadline.h"

namespace velkor::platform::detail {

// Completes the server's side of the handshake on ssl (over the non-blocking sock)
// before until; false when it fails or the time is up.
[[nodiscard]] bool acceptTlsBefore(socket_t sock, SSL* ssl, Clock::time_point until);

// early: what was decrypted before the stream began (the header, read while the
// connection waited), read first.
class TlsStream final : public httplib::Stream {
public:
    TlsStream(socket_t sock, SSL* ssl, const RequestDeadline& deadline, std::chrono::seconds writeLimit,
              std::string early = {})
        : sock_(sock), ssl_(ssl), deadline_(deadline), writeLimit_(writeLimit), early_(std::move(early)) {}

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }

private:
    socket_t sock_;
    SSL* ssl_;
    const RequestDeadline& deadline_;
    std::chrono::seconds writeLimit_;
    std::string early_;
    std::size_t earlyRead_ = 0;
};

} // namespace velkor::platform::detail
