#pragma once
// The client a request comes from, when a reverse proxy stands between: the peer's
// address is the proxy's, and the client's is in the headers the proxy adds. Those
// headers are anyone's to forge, so they are believed only from the proxies the
// operator names.
//
//   X-Forwarded-For: CLIENT, PROXY1, PROXY2   each hop appends the address it was
//                                             reached from; repeated headers are
//                                             one list, in order
//   X-Forwarded-Proto: https                  the scheme the first proxy was reached by

#include <string>

#include "platform/http_server.h"
#include "server/core/address_ranges.h"

namespace velkor::server {

struct ForwardedClient {
    std::string Address; // the client's literal address, or the peer's
    bool Https = false;  // a trusted proxy says the client spoke TLS to it
};

// From a peer in proxies, the right-most hop of X-Forwarded-For that is not itself
// in proxies (the left-most, when every hop is); a hop that is not a literal address
// met before it, a chain of more trusted hops than any real one has, or no header
// leaves the peer's own address. From any other peer, its own address, and neither
// header read.
[[nodiscard]] ForwardedClient forwardedClient(const platform::ServerRequest& request, const AddressRanges& proxies);

// The request as the server's routes are to see it: the client's address in
// remoteAddress, and clientHttps set. Copies only when something differs.
template <class Answer>
platform::ServerResponse answerForClient(const platform::ServerRequest& request, const AddressRanges& proxies,
                                         const Answer& answer) {
    if (proxies.empty()) return answer(request);
    auto client = forwardedClient(request, proxies);
    if (client.Address == request.remoteAddress && !client.Https) return answer(request);
    auto seen = request;
    seen.remoteAddress = std::move(client.Address);
    seen.clientHttps = client.Https;
    return answer(seen);
}

} // namespace velkor::server
