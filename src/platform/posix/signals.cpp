/*
 * Blocks the service signals so that they stay pending until waitForSignal collects one. Call
 * holdServiceSignals before starting threads: they inherit the mask, and an unblocked thread could
 * take the signal instead.
 */
#include "platform/signals.h"

#include <signal.h>

#include <ctime>

namespace velkor::platform {
namespace {

sigset_t serviceSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void holdServiceSignals() {
    const auto set = serviceSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<ServiceSignal> waitForSignal(std::chrono::milliseconds timeout) {
    const auto set = serviceSignals();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    const timespec wait{.tv_sec = seconds.count(),
                        .tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count()};
    const int got = sigtimedwait(&set, nullptr, &wait);
    if (got == SIGHUP) return ServiceSignal::reload;
    if (got == SIGTERM || got == SIGINT) return ServiceSignal::stop;
    return std::nullopt;
}

} // namespace velkor::platform
