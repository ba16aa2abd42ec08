#include "platform/posix/tls_arrival.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace velkor::platform::detail {
namespace {

// What an OpenSSL call that returned result on a non-blocking socket waits for.
Progress waitingFor(SSL* ssl, int result) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return Progress::wantRead;
    case SSL_ERROR_WANT_WRITE: return Progress::wantWrite;
    default:
        ERR_clear_error(); // the room's thread serves every connection: leave it no stale errors
        return Progress::failed;
    }
}

} // namespace

TlsArrival::~TlsArrival() { release(false); }

void TlsArrival::release(bool graceful) {
    if (ssl_ == nullptr) return;
    httplib::detail::ssl_delete(ctxMutex_, ssl_, graceful);
    ssl_ = nullptr;
}

Step TlsArrival::advance(Clock::time_point firstByte) {
    if (!handshaken_) {
        const int result = SSL_accept(ssl_);
        if (result != 1) return {waitingFor(ssl_, result), firstByte + handshakeLimit_};
        handshaken_ = true;
    }
    return {readHeader(), Clock::time_point::max()}; // the room holds it to the header's limit
}

// Reads what has come, up to the header's end or headerRead bytes; what came
// after the end in the same read is kept too. A piece at a time, so that thousands
// of waiting connections hold only what they sent.
Progress TlsArrival::readHeader() {
    std::array<char, 4096> piece;
    for (;;) {
        const auto before = decrypted_.size();
        if (before >= headerRead) return Progress::whole;
        const int got = SSL_read(ssl_, piece.data(), static_cast<int>(std::min(piece.size(), headerRead - before)));
        if (got <= 0) return waitingFor(ssl_, got);
        decrypted_.append(piece.data(), static_cast<std::size_t>(got));
        const auto from = before < 3 ? 0 : before - 3; // an end split across reads
        if (std::string_view(decrypted_).find("\r\n\r\n", from) != std::string_view::npos) return Progress::whole;
    }
}

} // namespace velkor::platform::detail
