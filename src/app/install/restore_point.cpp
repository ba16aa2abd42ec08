#include "app/install/restore_point.h"

#include "app/scan/demo.h"
#include "app/scripts/ps_result.h"
#include "app/scripts/run_ps.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr auto restoreLimit = 300s;
constexpr auto demoPause = 2500ms;

} // namespace

Result<void> createRestorePoint(const Context& ctx) {
    if (demoMode()) {
        if (!ctx.sleepFor(demoPause)) return fail(*ctx.err());
        return {};
    }
    ScopedContext limit(ctx, restoreLimit);
    auto output = runPS(limit, "restore.ps1", {});
    if (!output) return fail(output.error());
    auto answer = readPSResult(*output);
    if (!answer) return fail(answer.error());
    return outcomeOf(*answer);
}

} // namespace velkor
