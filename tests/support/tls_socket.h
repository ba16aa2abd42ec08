#pragma once
// A TLS client on 127.0.0.1 that sends exactly the bytes it is given, and stops
// where it is told to: after its handshake, or half-way through a header. It
// trusts any certificate: what is tested is the listener. POSIX only.

#include <chrono>
#include <string>
#include <string_view>

#include "support/raw_socket.h"

namespace velkor::test {

class TlsConnection {
public:
    // Connects from the local address from (empty: the system's choice) and
    // completes a handshake within limit; handshaken() tells whether it did.
    explicit TlsConnection(int port, const std::string& from = "",
                           std::chrono::seconds limit = std::chrono::seconds(20));
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    [[nodiscard]] bool handshaken() const;
    // As one record: false when the server no longer takes it.
    bool send(std::string_view bytes);
    // True while nothing has come from the server, neither an answer nor its end
    // of the connection (the session tickets a server sends after the handshake
    // are not an answer); looks without waiting.
    [[nodiscard]] bool waiting();
    // Reads until the server ends the connection, or until limit passes.
    [[nodiscard]] RawAnswer receiveAll(std::chrono::seconds limit);

private:
    int socket_ = -1;
    void* ssl_ = nullptr; // OpenSSL's, kept out of the tests that use this
    bool handshaken_ = false;
    std::string received_;
    bool ended_ = false;
};

} // namespace velkor::test
