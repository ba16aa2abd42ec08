#include "app/entry/app.h"

#include <cstdio>

#include "app/agent/agent.h"
#include "app/core/fatal.h"
#include "app/entry/logging.h"
#include "app/entry/options.h"
#include "app/ui/gui.h"
#include "app/update/guard.h"
#include "app/update/self_test.h"
#include "app/uninstall/uninstall.h"
#include "platform/shell.h"

namespace velkor {

int appMain(const std::vector<std::string>& args) {
    const auto parsed = parseOptions(args);
    if (parsed.outcome != ParsedOptions::Outcome::Run) {
        // Nothing is logged: the log is not open yet. A GUI program has no console,
        // so this text is for developers only.
        if (!parsed.message.empty()) std::fprintf(stderr, "%s\n", parsed.message.c_str());
        std::fputs(parsed.usage.c_str(), stderr);
        return parsed.outcome == ParsedOptions::Outcome::Help ? 0 : 2;
    }
    const auto& options = parsed.options;
    if (options.selfTest) {
        // Never elevates: the agent runs it as SYSTEM and reads its exit code,
        // which a hand-off to an elevated copy would lose.
        if (!platform::isAdmin()) {
            std::fputs("self-test: administrator rights are needed\n", stderr);
            return 1;
        }
        return selfTestMain();
    }
    // The rights come before the log: opening it creates the data folder, and one
    // created unelevated would belong to the user, who could then replace what
    // the elevated program and the SYSTEM agent run from it.
    if (!platform::isAdmin()) {
        if (!platform::relaunchElevated(args)) fatal("נדרשות הרשאות מנהל כדי לעדכן דרייברים.");
        return 0;
    }
    // The guard is the scheduled task's mode too: its lines go with the agent's.
    setupLog(options.agent || options.guard);
    if (options.uninstall) {
        runUninstall();
    } else if (options.guard) {
        runGuardNow();
    } else if (options.agent) {
        runAgent();
    } else {
        runGUI(!options.noWindow, options.port);
    }
    return 0;
}

} // namespace velkor
