#pragma once
// The threads behind HttpServer's listeners (private to this layer): a thread of
// its own for each connection, up to a cap, and a room where connections that have
// said nothing yet wait without one, all watched by one thread (POSIX).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velkor::platform::detail {

struct ConnectionLimits {
    std::size_t threads = 512;                   // connections served at once
    std::chrono::seconds quiet{10};              // a parked connection silent this long is closed
    std::chrono::seconds header{10};             // a parked one whose header is not whole this long after its first byte
    bool wholeHeaders = false;                   // a plain listener's: parked until the header is whole (POSIX)
    std::size_t perAddress = 0;                  // open connections of one peer address; 0: no bound
    std::size_t open = SIZE_MAX;                 // open connections in all
    std::shared_ptr<std::atomic<std::size_t>> openNow; // when set, kept at the count of open connections
};

// The library's task queue for one listener: at most limits.threads threads; a
// connection parked by admit that stays silent for limits.quiet is closed.
[[nodiscard]] httplib::TaskQueue* newConnectionThreads(const ConnectionLimits& limits);

// How many connections may be open at once without the process running out of
// file descriptors: the soft limit is first raised to the hard one, and a reserve
// is kept for the files, the database and the listening socket itself, so that
// accept never fails for want of a descriptor. Unbounded where there is no such limit.
[[nodiscard]] std::size_t openConnectionBudget();

// How both listeners take a new connection, on one of those threads: one that has
// said nothing yet (or a plain one whose header is not whole) is parked until it
// has, and serve (which serves and closes it) runs then on a thread, told when its
// first byte came; otherwise serve runs now. A connection past the limits'
// perAddress or open is closed at once, unserved. The result is serve's, or true
// when parked.
bool admit(socket_t sock, std::function<bool(socket_t, std::chrono::steady_clock::time_point firstByte)> serve);

} // namespace velkor::platform::detail
