#pragma once
// The signals a service is stopped and told to reload with (POSIX only: SIGTERM
// and SIGINT stop, SIGHUP reloads).

#include <chrono>
#include <optional>

namespace velkor::platform {

enum class ServiceSignal { stop, reload };

// Blocks those signals for the calling thread and every thread it starts
// afterwards, so that they wait to be taken by waitForSignal: call it first, before
// any other thread exists.
void holdServiceSignals();

// The next stop or reload signal, or nullopt when none came within timeout.
[[nodiscard]] std::optional<ServiceSignal> waitForSignal(std::chrono::milliseconds timeout);

} // namespace velkor::platform
