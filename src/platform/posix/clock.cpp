/*
 * Reads the system clock once, so the seconds, the nanoseconds and the local UTC offset all
 * describe the same instant.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>

namespace velkor::platform {

Timestamp localNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::time_t secs = ns / 1'000'000'000;
    std::tm local{};
    const auto offset = localtime_r(&secs, &local) ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
    // 1'500'000'000 ns gives 1 s and 500'000'000 ns.
    return Timestamp{secs, static_cast<std::int32_t>(ns % 1'000'000'000), offset};
}

} // namespace velkor::platform
