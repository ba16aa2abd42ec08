#pragma once
// Puts a checked executable in the installed one's place, and the previous one
// back, so that whenever the machine stops the installed path holds a whole
// executable of one version or the other.
//
// The files, all in the installation folder beside the installed executable X:
//   X.previous   a whole copy of the version before the last swap (one is kept)
//   X.new        a whole copy of what is about to be installed; exists only
//                during a swap or a return
//   X.retired-P  the image X was, moved aside by process P because it could not
//                be replaced in one step (Windows refuses to replace an image
//                that runs; it lets one be renamed)
// Every copy is written to a temporary name, flushed and renamed (fs.h's
// writeFileReplacing), so a name above never holds part of a file.
//
// A swap: write X.new; write X.previous from X; rename X.new over X in one step.
// Where that is refused, rename X to X.retired-P and X.new to X, back to back, and
// undo the first when the second fails. Recovery, run before every swap and
// return and at the agent's start, reads the state from the names alone:
//   X missing, X.new there      the gap between the two renames: X.new becomes X
//   X missing, no X.new         the newest X.retired-*, else X.previous, becomes X
//   X there                     X.new (a swap that never reached X) is deleted,
//                               and so is every X.retired-* no process still runs
// so a swap cut short is undone and a return cut short is left for its caller to
// run again; neither ever leaves X empty or mixed. Each call holds X.lock (a
// system lock that a killed process drops); one that finds it held by another run
// changes nothing: the swap and the return fail, the recovery is skipped.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor {

struct AgentFiles {
    std::string installed; // X
    std::string previous;  // X.previous
    std::string incoming;  // X.new
    std::string retired;   // X.retired- (the process id follows)
    std::string lock;      // X.lock: held by the one run that moves these names
};

[[nodiscard]] AgentFiles agentFilesFor(std::string installed);

// The rename the steps use (platform::renameReplacing); tests put one that fails
// where Windows or an antivirus program would.
using Rename = std::function<Result<void>(std::string_view from, std::string_view to)>;

// Recovers (above), then installs a copy of the file at staged. Errors: a copy
// or a rename failed; X is then what it was and X.new is gone.
[[nodiscard]] Result<void> swapIn(const AgentFiles& files, std::string_view staged, const Rename& rename = {});

// Recovers, then installs a copy of X.previous. Errors: there is none, or a copy
// or a rename failed; X is then what it was.
[[nodiscard]] Result<void> returnToPrevious(const AgentFiles& files, const Rename& rename = {});

// Brings the names back to a state of the table above. Best effort: what cannot
// be done now (a retired image still running) is done by a later call.
void recoverAgentFiles(const AgentFiles& files, const Rename& rename = {});

} // namespace velkor
