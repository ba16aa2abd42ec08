#pragma once
// A TCP client on 127.0.0.1 that sends exactly the bytes it is given: HTTP
// clients tidy up what a hostile one would send (the Host header, the target,
// the method, line endings).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::test {

struct RawAnswer {
    std::string bytes; // everything received
    bool ended = false; // the server closed (or reset) the connection; false when the limit passed first
};

class RawConnection {
public:
    // connected() tells whether it worked. from: the local IPv4 address to connect
    // from (another of the loopback's, "127.0.0.2", to stand for another client);
    // empty: the system's choice.
    explicit RawConnection(int port, const std::string& from = "");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    [[nodiscard]] bool connected() const;
    // False when the server no longer takes the bytes (it may have answered already).
    bool send(std::string_view bytes);
    // Sends no more (a half close): the server sees the end of what came.
    void endSending();
    // True while nothing has come from the server, neither an answer nor its end of
    // the connection; looks without waiting, and leaves what came to be read.
    [[nodiscard]] bool waiting() const;
    // Reads until the server ends the connection, or until limit passes.
    [[nodiscard]] RawAnswer receiveAll(std::chrono::seconds limit);

private:
    std::intptr_t socket_;
};

// Sends request on a new connection and reads the answer until the server closes.
[[nodiscard]] RawAnswer exchangeRaw(int port, std::string_view request,
                                    std::chrono::seconds limit = std::chrono::seconds(30), const std::string& from = "");

// The status code of an HTTP answer's first line, 0 when there is none.
[[nodiscard]] int statusOf(std::string_view answer);

} // namespace velkor::test
