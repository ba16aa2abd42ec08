#pragma once
// The threads behind HttpServer's listeners (private to this layer): a thread of
// its own for each connection, up to a cap, and a room where connections that have
// said nothing yet wait without one, all watched by one thread (POSIX).

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace velkor::platform::detail {

// The library's task queue for one listener: at most cap threads; a connection
// parked by admit that stays silent for quietLimit is closed.
[[nodiscard]] httplib::TaskQueue* newConnectionThreads(std::size_t cap, std::chrono::seconds quietLimit);

// How both listeners take a new connection, on one of those threads: one that has
// said nothing yet is parked until it does, and serve (which serves and closes it)
// runs then on a thread; otherwise serve runs now. The result is serve's, or true
// when parked.
bool admit(socket_t sock, std::function<bool(socket_t)> serve);

} // namespace velkor::platform::detail
