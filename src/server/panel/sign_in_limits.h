#pragma once
// What keeps sign-ins from being a way to guess passwords fast or to exhaust the
// server: a budget of attempts per address, and a bound on the Argon2id hashes
// computed at once (each takes about 64 MiB for a tenth of a second). In memory,
// per process: a restart forgets the budgets, which gives a guesser one burst
// more, no more.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::server {

// The address attempts are counted under: an IPv4 address as it is (also when
// written as IPv4 in IPv6), an IPv6 address by its /64, which one subscriber
// usually holds whole.
[[nodiscard]] std::string addressKey(std::string_view address);

struct AddressBudget {
    int Burst = 20;                 // attempts an address may make at once ...
    std::int64_t RefillEvery = 3;   // ... and one more each this many seconds
};

// Attempts per address, as a bucket of tokens.
class AddressThrottle {
public:
    explicit AddressThrottle(AddressBudget budget = {}) : budget_(budget) {}

    // Takes a token for address: 0 when it had one, else the seconds until it
    // will. The first refusal after a run of admitted attempts sets *firstRefusal,
    // worth a line in the log (the rest are not).
    [[nodiscard]] std::int64_t take(const std::string& address, std::int64_t now, bool* firstRefusal = nullptr);

private:
    struct Bucket {
        std::int64_t Tokens = 0;
        std::int64_t Since = 0; // when Tokens was last brought up to date
        bool Refused = false;
    };
    void makeRoom(std::int64_t now);

    const AddressBudget budget_;
    std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
};

// At most a few password hashes at once; the rest wait a little for a turn.
class HashGate {
public:
    explicit HashGate(int hashes = defaultHashes(), std::chrono::milliseconds wait = std::chrono::seconds(2))
        : hashes_(hashes), wait_(wait) {}

    // The hashes allowed at once: the cores, but no more than memory for the
    // peak the server promises (three hashes are 192 MiB).
    [[nodiscard]] static int defaultHashes();

    class Turn {
    public:
        explicit Turn(HashGate* gate) : gate_(gate) {}
        Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        [[nodiscard]] explicit operator bool() const { return gate_ != nullptr; }

    private:
        HashGate* gate_;
    };

    // A turn to hash, waiting up to the gate's wait; an empty turn when none came.
    [[nodiscard]] Turn enter();

private:
    void leave();

    const int hashes_;
    const std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::condition_variable freed_;
    int busy_ = 0;
};

struct SignInLimits {
    AddressThrottle Addresses;
    HashGate Hashes;
};

} // namespace velkor::server
