#include "server/panel/sign_in_limits.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/ip_address.h"

namespace velkor::server {
namespace {

// Addresses tracked at once: past this, buckets that have filled up again go, and
// if none has, the oldest, so that a guesser with many addresses cannot make the
// server's memory grow without bound.
constexpr std::size_t maxTracked = 65536;

constexpr int maxHashes = 3;

} // namespace

std::string addressKey(std::string_view address) {
    const auto parsed = platform::parseIpAddress(address);
    if (!parsed) return std::string(address);
    const auto& bytes = parsed->Bytes;
    if (parsed->V4) {
        return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
               std::to_string(bytes[15]);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string prefix;
    for (int group = 0; group < 4; ++group) {
        const unsigned value = bytes[2 * group] << 8 | bytes[2 * group + 1];
        std::string digits;
        for (unsigned rest = value; rest != 0 || digits.empty(); rest >>= 4) digits.insert(digits.begin(), hex[rest & 0xf]);
        prefix += digits + ":";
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
