#pragma once
// The address serve listens on (--listen HOST:PORT), and whether it is the loopback,
// where plain HTTP may be served without a TLS proxy in front.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::server {

struct ListenAddress {
    std::string Host; // an IPv6 address without its brackets
    int Port = 0;
};

// HOST:PORT or [IPV6]:PORT, PORT from 0 (any free port) to 65535.
[[nodiscard]] Result<ListenAddress> parseListen(std::string_view text);

// Whether host is a literal loopback address (127.0.0.0/8 in dotted decimal, ::1,
// [::1]) or "localhost". Any other name is a lookup whose answer someone else
// controls ("127.0.0.1.nip.io" resolves wherever its owner likes), so it is not.
[[nodiscard]] bool isLoopbackHost(std::string_view host);

} // namespace velkor::server
