#pragma once
// The download of an offered agent version into the data folder, and the checks
// that must hold before it is ever started.

#include <string>

#include "app/remote/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/release_signature.h"
#include "wire/protocol.h"

namespace velkor {

// %ProgramData%\VelkorDrivers\update, where a staged file lives (private, as the
// data folder is: what SYSTEM runs from it must be no one else's).
[[nodiscard]] std::string stagingDir();

// Checks the offer (update/offer.h) against the running version, streams its file
// into the staging folder as "VelkorDrivers-<sha256>.exe" (named by its digest, so
// that what a download cut short left behind is written anew and never taken as
// checked; a file growing past the offered size is stopped there), then checks
// what is on the disk (verifyStaged, with this process's executable as the
// running one). Returns the staged file's path. Any failure deletes the file
// and is the reason, for the log and the report; nothing else changes.
[[nodiscard]] Result<std::string> stageUpdate(const Context& ctx, Remote& remote, const AgentUpdate& update,
                                              std::string_view runningVersion, const platform::ReleaseKey& key);

// The checks of a downloaded file alone: its size, its SHA-256, the release
// signature of that digest under key, and, when runningExecutable is
// Authenticode-signed, that path's Authenticode signature verifies and has the
// same signer (the certificate's thumbprint). An unsigned runningExecutable asks
// for no Authenticode signature.
[[nodiscard]] Result<void> verifyStaged(const std::string& path, const AgentUpdate& update, const platform::ReleaseKey& key,
                                        const std::string& runningExecutable);

} // namespace velkor
