#pragma once
// A TLS connection's handshake and header, done while it waits in the room
// (private to this layer): over the non-blocking socket, each step does what the
// bytes that came allow and says what it waits for, so that a client trickling its
// handshake or its header costs a socket, not a thread. The header's bytes, once
// decrypted, are kept for the thread that serves the request.

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/context.h"
#include "platform/connection_threads.h"

namespace velkor::platform::detail {

class TlsArrival {
public:
    // Takes ssl, set on sock; ctxMutex guards the making and freeing of the
    // listener's SSL objects. The handshake is given up handshakeLimit after the
    // first byte.
    TlsArrival(SSL* ssl, std::mutex& ctxMutex, std::chrono::seconds handshakeLimit)
        : ssl_(ssl), ctxMutex_(ctxMutex), handshakeLimit_(handshakeLimit) {}
    ~TlsArrival();
    TlsArrival(const TlsArrival&) = delete;
    TlsArrival& operator=(const TlsArrival&) = delete;

    // One step, as the room's Advance; the header counts as whole once its end
    // has come or headerRead bytes of it have (the rest is read on the thread).
    [[nodiscard]] Step advance(Clock::time_point firstByte);

    [[nodiscard]] SSL* ssl() const { return ssl_; }
    [[nodiscard]] bool handshaken() const { return handshaken_; }
    // What has been decrypted so far: the header, and what came after it.
    [[nodiscard]] std::string takeDecrypted() { return std::move(decrypted_); }
    // Frees ssl, closing it gracefully when asked (after a whole exchange).
    void release(bool graceful);

    static constexpr std::size_t headerRead = 16 * 1024;

private:
    [[nodiscard]] Progress readHeader();

    SSL* ssl_;
    std::mutex& ctxMutex_;
    std::chrono::seconds handshakeLimit_;
    bool handshaken_ = false;
    std::string decrypted_;
};

} // namespace velkor::platform::detail
