#include "server/api/enrol_limiter.h"

#include <algorithm>
#include <iterator>

namespace velkor::server {
namespace {

// Addresses tracked at once: past this, tallies whose window has ended go, and if
// none has, the oldest, so that a guesser with many addresses cannot make the
// server's memory grow without bound.
constexpr std::size_t maxTracked = 65536;

} // namespace

std::int64_t EnrolLimiter::waitFor(const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    const auto found = tallies_.find(address);
    if (found == tallies_.end() || found->second.Refused < limits_.MaxRefused) return 0;
    return std::max<std::int64_t>(found->second.Since + limits_.Window - now, 0);
}

bool EnrolLimiter::refused(const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (!tallies_.contains(address) && tallies_.size() >= maxTracked) makeRoom(now);
    auto& tally = tallies_[address];
    if (tally.Refused == 0 || now - tally.Since >= limits_.Window) tally = Tally{.Since = now, .Refused = 0};
    ++tally.Refused;
    return tally.Refused == limits_.MaxRefused;
}

void EnrolLimiter::makeRoom(std::int64_t now) {
    std::erase_if(tallies_, [&](const auto& entry) { return now - entry.second.Since >= limits_.Window; });
    if (tallies_.size() < maxTracked) return;
    const auto oldest = std::ranges::min_element(tallies_, {}, [](const auto& entry) { return entry.second.Since; });
    tallies_.erase(oldest);
}

} // namespace velkor::server
