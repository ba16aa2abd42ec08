#include "app/update/agent_update.h"

#include "app/release_key.h"
#include "app/update/staged_self_test.h"
#include "app/update/staging.h"
#include "app/update/swap.h"
#include "common/installation.h"
#include "common/log.h"
#include "common/product.h"
#include "common/run.h"
#include "platform/fs.h"

namespace velkor {
namespace {

// The entry's version is only shown: a failure is logged, and the update stands.
void registerVersion(const Context& caller, const std::string& version) {
    ScopedContext ctx(caller, std::chrono::seconds(30));
    auto set = runHidden(ctx, "reg", {"add", std::string(uninstallKey), "/v", "DisplayVersion", "/t", "REG_SZ", "/d", version, "/f"});
    if (!set) {
        logLine("agent: update: reg: " + set.error().text());
    } else if (set->exitCode != 0) {
        logLine("agent: update: reg: " + exitStatus(ctx, set->exitCode).text());
    }
}

} // namespace

UpdateTarget installedTarget() {
    return {.installed = installedExe(), .runningVersion = std::string(appVersion), .key = releaseKey};
}

Result<void> takeUpdate(const Context& ctx, Remote& remote, const AgentUpdate& offer, const UpdateTarget& target) {
    auto staged = stageUpdate(ctx, remote, offer, target.runningVersion, target.key);
    if (!staged) return fail(staged.error());
    const platform::detail::RemovedFile removed(*staged); // copied in by the swap, or refused
    // As runnable as the program it is to replace (POSIX: a download is no program yet).
    if (auto runnable = platform::copyPermissions(target.installed, *staged); !runnable) return fail(runnable.error());
    if (auto tested = runStagedSelfTest(ctx, *staged, offer.Version); !tested) return fail(tested.error());
    if (auto swapped = swapIn(agentFilesFor(target.installed), *staged); !swapped) return fail(swapped.error());
    logLine("agent: update: " + target.runningVersion + " -> " + offer.Version);
    registerVersion(ctx, offer.Version);
    return {};
}

} // namespace velkor
