#include "server/panel/sign_in_limits.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace velkor::server {
namespace {

// Addresses tracked at once: past this, buckets that have filled up again go, and
// if none has, the oldest, so that a guesser with many addresses cannot make the
// server's memory grow without bound.
constexpr std::size_t maxTracked = 65536;

constexpr int maxHashes = 3;

// The eight groups of an IPv6 address in text, "::" expanded; empty when the text
// is not one.
std::vector<std::string> ipv6Groups(std::string_view address) {
    std::vector<std::string> head, tail;
    auto* into = &head;
    std::string_view rest = address;
    if (rest.starts_with("::")) {
        into = &tail;
        rest.remove_prefix(2);
    }
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        into->emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
        if (rest.starts_with(':')) {
            if (into == &tail) return {};
            into = &tail;
            rest.remove_prefix(1);
        }
    }
    if (head.size() + tail.size() > 8 || (into == &head && head.size() != 8)) return {};
    std::vector<std::string> groups = head;
    groups.resize(8 - tail.size(), "0");
    groups.insert(groups.end(), tail.begin(), tail.end());
    return groups;
}

} // namespace

std::string addressKey(std::string_view address) {
    if (address.find(':') == std::string_view::npos) return std::string(address);
    const auto dot = address.find('.');
    if (dot != std::string_view::npos) return std::string(address.substr(address.rfind(':', dot) + 1)); // ::ffff:a.b.c.d
    const auto groups = ipv6Groups(address.substr(0, address.find('%')));
    if (groups.empty()) return std::string(address);
    std::string prefix;
    for (int i = 0; i < 4; ++i) {
        std::string group = groups[i];
        std::ranges::transform(group, group.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto digits = group.find_first_not_of('0');
        prefix += (digits == std::string::npos ? "0" : group.substr(digits)) + ":";
    }
    return prefix + ":/64";
}

std::int64_t AddressThrottle::take(const std::string& address, std::int64_t now, bool* firstRefusal) {
    std::lock_guard lock(mutex_);
    if (!buckets_.contains(address) && buckets_.size() >= maxTracked) makeRoom(now);
    auto [found, added] = buckets_.try_emplace(address, Bucket{.Tokens = budget_.Burst, .Since = now});
    auto& bucket = found->second;
    const auto earned = std::max<std::int64_t>(now - bucket.Since, 0) / budget_.RefillEvery;
    if (earned > 0) {
        bucket.Tokens = std::min<std::int64_t>(bucket.Tokens + earned, budget_.Burst);
        bucket.Since += earned * budget_.RefillEvery;
    }
    if (bucket.Tokens == budget_.Burst) bucket.Since = now; // a full bucket earns nothing more
    if (bucket.Tokens > 0) {
        --bucket.Tokens;
        bucket.Refused = false;
        return 0;
    }
    if (firstRefusal) *firstRefusal = !bucket.Refused;
    bucket.Refused = true;
    return std::max<std::int64_t>(bucket.Since + budget_.RefillEvery - now, 1);
}

void AddressThrottle::makeRoom(std::int64_t now) {
    std::erase_if(buckets_, [&](const auto& entry) {
        const auto& b = entry.second;
        return b.Tokens + (now - b.Since) / budget_.RefillEvery >= budget_.Burst;
    });
    if (buckets_.size() < maxTracked) return;
    buckets_.erase(std::ranges::min_element(buckets_, {}, [](const auto& entry) { return entry.second.Since; }));
}

int HashGate::defaultHashes() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, maxHashes);
}

HashGate::Turn::~Turn() {
    if (gate_) gate_->leave();
}

HashGate::Turn HashGate::enter() {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, wait_, [&] { return busy_ < hashes_; })) return Turn(nullptr);
    ++busy_;
    return Turn(this);
}

void HashGate::leave() {
    {
        std::lock_guard lock(mutex_);
        --busy_;
    }
    freed_.notify_one();
}

} // namespace velkor::server
