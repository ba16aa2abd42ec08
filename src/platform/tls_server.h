#pragma once
// The TLS listener behind HttpServer (private to this layer): OpenSSL through the
// HTTP library, with a certificate and key that can be read again while it serves.

#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "base/error.h"
#include "platform/connection_threads.h"
#include "platform/http_server.h"

namespace velkor::platform::detail {

struct TlsListener {
    std::unique_ptr<httplib::Server> server;
    // Reads the certificate and key files again; handshakes that start afterwards
    // present the new ones. On an error the old ones stay.
    std::function<Result<void>()> reload;
};

// How the listener takes each new connection: serve serves and closes it, at once
// or later; advance does its handshake and reads its header meanwhile
// (connection_threads.h parks connections whose header is not whole yet).
using Admission = std::function<bool(socket_t sock, std::function<bool(socket_t, Clock::time_point firstByte)> serve,
                                     Advance advance)>;

// A listener with limits' certificate and key, its handshake held to
// handshakeTimeout and each request to the same deadlines as the plain listener's,
// offering only forward-secret AEAD suites. Errors: the files cannot be read, do
// not hold a certificate and its key, or the build has no TLS (Windows, whose
// server is the loopback page alone).
[[nodiscard]] Result<TlsListener> makeTlsListener(const ServerLimits& limits, Admission admit);

} // namespace velkor::platform::detail
