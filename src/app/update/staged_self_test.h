#pragma once
// The staged update's own check, run before it may take the installed
// executable's place.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velkor {

inline constexpr std::chrono::seconds stagedSelfTestLimit{30};

// Runs staged hidden as "staged --self-test" and succeeds only when it exits 0
// within limit and what it printed on standard output is offeredVersion (spaces
// and line ends around it aside). Errors, in Hebrew for the report:
// it did not finish in time (it is ended), it could not start, it failed (its exit
// code and the start of its error text), or it is another version.
[[nodiscard]] Result<void> runStagedSelfTest(const Context& ctx, const std::string& staged, std::string_view offeredVersion,
                                             Clock::duration limit = stagedSelfTestLimit);

} // namespace velkor
