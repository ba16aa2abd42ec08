#pragma once
// Counts of the events an operator watches (enrolments, reports, refused
// sign-ins), kept by the routes that see them and read by the metrics. Atomics
// alone: the agents' requests never wait on a lock to be counted.

#include <atomic>
#include <cstdint>

namespace velkor::server {

struct Tallies {
    std::atomic<std::uint64_t> EnrolmentsAccepted{0};
    std::atomic<std::uint64_t> EnrolmentsRefused{0}; // a wrong key, a malformed request
    std::atomic<std::uint64_t> EnrolmentsLimited{0}; // turned away by the enrolment limiter
    std::atomic<std::uint64_t> ReportsStored{0};
    std::atomic<std::uint64_t> ReportsRefused{0};    // malformed, too large or too many
    std::atomic<std::uint64_t> SignInsFailed{0};     // a wrong name, password or code
    std::atomic<std::uint64_t> SignInsLocked{0};     // an attempt on an account locked for the address
    std::atomic<std::uint64_t> SignInsThrottled{0};  // the address's budget spent
    std::atomic<std::uint64_t> CodesRefused{0};      // a wrong fresh code for a mass action
    std::atomic<std::uint64_t> CodesThrottled{0};
};

// Counts one event; tallies may be null (a test's API without metrics).
inline void tally(Tallies* tallies, std::atomic<std::uint64_t> Tallies::*which) {
    if (tallies != nullptr) (tallies->*which).fetch_add(1, std::memory_order_relaxed);
}

} // namespace velkor::server
