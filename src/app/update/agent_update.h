#pragma once
// The agent's taking of an offered version, after its jobs: stage and check it,
// let it test itself, swap it in.

#include <optional>
#include <string>

#include "app/remote/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/release_signature.h"
#include "wire/protocol.h"

namespace velkor {

struct UpdateTarget {
    std::string installed;       // the executable the swap replaces
    std::string runningVersion;  // what the offer must be higher than
    platform::ReleaseKey key{};  // what the offer must be signed with
};

// The installed executable, this build's version and its compiled release key.
[[nodiscard]] UpdateTarget installedTarget();

// Refuses an offer while a version is on trial and one of a version this PC
// returned from (or lower) until a higher one comes; stages offer
// (update/staging.h), runs the staged file's self-test (update/staged_self_test.h),
// starts the trial with its guard (update/guard.h), swaps it in (update/swap.h;
// a failed swap ends the trial again) and sets the version of the "Apps &
// features" entry. The staged file is deleted on every way out. Errors
// are the reason the offer was not taken, for the log and the report; the
// installed executable is then as it was.
[[nodiscard]] Result<void> takeUpdate(const Context& ctx, Remote& remote, const AgentUpdate& offer, const UpdateTarget& target);

} // namespace velkor
