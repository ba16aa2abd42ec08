#pragma once
// Digests and the system's secure random source.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 fed piece by piece, for files hashed as they arrive.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed; nothing may be fed afterwards.
    [[nodiscard]] Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// digest as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string toHex(const Sha256Digest& digest);

// n bytes from the operating system's cryptographically secure source.
[[nodiscard]] Result<std::string> secureRandom(std::size_t n);

} // namespace velkor::platform
