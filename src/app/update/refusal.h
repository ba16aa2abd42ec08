#pragma once
// Why an offered version was not taken, as the next report tells the server: a
// short English text of this agent's own. The error's text, for the log, may hold
// what the server or the downloaded file said; the report never carries that.

#include <string_view>

#include "base/error.h"

namespace velkor {

enum class Refusal {
    offerMalformed,
    versionNotHigher,
    onTrial,
    returnedFrom,
    download,
    size,
    digest,
    signature,
    signer,
    notRunnable,
    selfTest,
    guard,
    swap,
};

// error, its text unchanged, marked with why.
[[nodiscard]] Error refusedFor(Refusal why, const Error& error);

// The reason error was marked with, or "not taken" for an unmarked one.
[[nodiscard]] std::string_view refusalReason(const Error& error);

} // namespace velkor
