#pragma once
// A one-shot listener on 127.0.0.1 that keeps the exact bytes of one HTTP request
// (header lines included, also those with empty values, which a parsing server
// drops) and answers with a fixed JSON body: with the status given, and when
// missingBytes is not 0, cut short (the length announced is that much more than is
// sent before the connection closes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velkor::test {

class RawCapture {
public:
    explicit RawCapture(std::string responseBody = R"({"ok":true})", int status = 200, std::size_t missingBytes = 0);
    ~RawCapture();
    RawCapture(const RawCapture&) = delete;
    RawCapture& operator=(const RawCapture&) = delete;

    [[nodiscard]] std::string url() const;
    // The request's head and body as received; waits for the request.
    [[nodiscard]] std::string request();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A loopback port that is bound but not listening: connections to it are refused,
// and while it lives no other program (another test running in parallel) can take
// the port and answer.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    [[nodiscard]] std::string url() const;

private:
    std::intptr_t socket_;
    int port_ = 0;
};

} // namespace velkor::test
