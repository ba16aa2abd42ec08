#pragma once
// Refused enrolments counted per address, so that a flood of guessed keys from one
// address is turned away before any key is looked up, while other addresses enrol
// as before. In memory, per process: a restart forgets, which gives a guesser one
// window more, no more.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace velkor::server {

struct EnrolLimits {
    int MaxRefused = 20;       // refused attempts from one address within a window ...
    std::int64_t Window = 600; // ... of this many seconds, counted from the first of them
};

class EnrolLimiter {
public:
    explicit EnrolLimiter(EnrolLimits limits = {}) : limits_(limits) {}

    // Seconds until address may try again; 0 while it may.
    [[nodiscard]] std::int64_t waitFor(const std::string& address, std::int64_t now);
    // Counts a refused attempt from address; true for the one that reached the
    // limit, which is worth a line in the log (the rest are not).
    bool refused(const std::string& address, std::int64_t now);

    [[nodiscard]] const EnrolLimits& limits() const { return limits_; }

private:
    struct Tally {
        std::int64_t Since = 0;
        int Refused = 0;
    };
    void makeRoom(std::int64_t now);

    const EnrolLimits limits_;
    std::mutex mutex_;
    std::map<std::string, Tally> tallies_;
};

} // namespace velkor::server
