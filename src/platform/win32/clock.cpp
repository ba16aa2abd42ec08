#include "platform/clock.h"

#include <chrono>
#include <ctime>

#include "platform/win32/win32.h"

namespace velkor::platform {

Timestamp localNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    __time64_t secs = ns / 1'000'000'000;
    std::tm local{};
    if (_localtime64_s(&local, &secs) != 0) return Timestamp{secs, static_cast<std::int32_t>(ns % 1'000'000'000), 0};
    // The local wall-clock fields read as if they were UTC, minus the real moment.
    const auto offset = static_cast<std::int32_t>(_mkgmtime64(&local) - secs);
    return Timestamp{secs, static_cast<std::int32_t>(ns % 1'000'000'000), offset};
}

} // namespace velkor::platform
