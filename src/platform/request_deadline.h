#pragma once
// The times one request's reads are held to (private to this layer), shared by the
// plain and the TLS listener: both count from the connection's first byte, so a
// client trickling its bytes cannot keep a thread for longer, however it paces them.

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/context.h"

namespace velkor::platform::detail {

class RequestDeadline {
public:
    // The header (and a TLS handshake before it) must be whole headerLimit after
    // firstByte, the whole request wholeLimit after it.
    RequestDeadline(Clock::time_point firstByte, std::chrono::seconds headerLimit, std::chrono::seconds wholeLimit)
        : header_(firstByte + std::min(headerLimit, wholeLimit)), whole_(firstByte + wholeLimit) {}

    // The header has been read: the rest of the request has until the whole limit.
    void headerDone() { headerDone_ = true; }

    // From now on each read waits at most idle, however long the request takes: a
    // streamed body is held to its pace instead.
    void holdEachRead(std::chrono::seconds idle) { eachRead_ = idle; }

    // The moment the next read must have bytes by.
    [[nodiscard]] Clock::time_point readUntil() const {
        if (eachRead_) return Clock::now() + *eachRead_;
        return headerDone_ ? whole_ : header_;
    }

private:
    Clock::time_point header_;
    Clock::time_point whole_;
    bool headerDone_ = false;
    std::optional<std::chrono::seconds> eachRead_;
};

// The deadline of the request this thread serves, for the listener's hooks (the
// library hands them no stream); null on a thread that serves none.
inline thread_local RequestDeadline* servingDeadline = nullptr;

// Makes deadline this thread's for as long as it lives.
class ServingDeadline {
public:
    explicit ServingDeadline(RequestDeadline& deadline) { servingDeadline = &deadline; }
    ~ServingDeadline() { servingDeadline = nullptr; }
    ServingDeadline(const ServingDeadline&) = delete;
    ServingDeadline& operator=(const ServingDeadline&) = delete;
};

} // namespace velkor::platform::detail
