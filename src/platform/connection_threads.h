#pragma once
// The threads behind HttpServer's listeners (private to this layer): a thread of
// its own for each connection, up to a cap, and a room where connections whose
// header is not whole yet wait without one, all watched by one thread (POSIX).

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
    std::size_t perAddress = 0;                  // open connections of one peer address; 0: no bound
    std::size_t open = SIZE_MAX;                 // open connections in all
    std::shared_ptr<std::atomic<std::size_t>> openNow; // when set, kept at the count of open connections
};

// How a connection waiting in the room gets on, for a listener that must do more
// than look at the bytes to know whether a header is whole (TLS: a handshake, then
// records to decrypt).
enum class Progress {
    whole,     // its header is whole: a thread may serve it
    wantRead,  // nothing more can be done before more bytes come
    wantWrite, // nothing more can be done before the socket takes bytes
    failed,    // it is given up
};
struct Step {
    Progress progress;
    std::chrono::steady_clock::time_point until; // when the room gives it up at the latest
};
// Called on the room's one thread each time poll reports the connection, told when
// its first byte came; must never block.
using Advance = std::function<Step(std::chrono::steady_clock::time_point firstByte)>;

// The library's task queue for one listener: at most limits.threads threads; a
// connection parked by admit that stays silent for limits.quiet is closed.
[[nodiscard]] httplib::TaskQueue* newConnectionThreads(const ConnectionLimits& limits);

// How many connections may be open at once without the process running out of
// file descriptors: the soft limit is first raised to the hard one, and a reserve
// is kept for the files, the database and the listening socket itself, so that
// accept never fails for want of a descriptor. Unbounded where there is no such limit.
[[nodiscard]] std::size_t openConnectionBudget();

// How both listeners take a new connection, on one of those threads: it is parked
// until its header is whole (by advance when given, else by the bytes waiting on
// sock), and serve (which serves and closes it) runs then on a thread, told when
// its first byte came; where it cannot be parked, serve runs now. A connection past
// the limits' perAddress or open is closed at once, unserved. The result is
// serve's, or true when parked.
bool admit(socket_t sock, std::function<bool(socket_t, std::chrono::steady_clock::time_point firstByte)> serve,
           Advance advance = {});

} // namespace velkor::platform::detail
