#include "app/update/staged_self_test.h"

#include "base/text.h"
#include "platform/process.h"

namespace velkor {
namespace {

// Enough of what a failing self-test said to tell why.
constexpr std::size_t errorTextLimit = 300;

std::string said(std::string_view text) { return cutUtf8(trimSpace(withoutControls(text)), errorTextLimit); }

} // namespace

Result<void> runStagedSelfTest(const Context& ctx, const std::string& staged, std::string_view offeredVersion,
                               Clock::duration limit) {
    ScopedContext bounded(ctx, limit);
    platform::ChildSpec child{.program = staged, .args = {"--self-test"}, .separateErrors = true};
    platform::hide(child);
    auto exit = platform::runChild(bounded, child);
    if (!exit) return fail(wrap("בדיקת הגרסה החדשה לא הופעלה", exit.error()));
    if (bounded.context().done() && !ctx.done()) {
        return fail("בדיקת הגרסה החדשה לא הסתיימה בתוך " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " שניות");
    }
    if (exit->exitCode != 0) {
        return fail("בדיקת הגרסה החדשה נכשלה (" + std::to_string(exit->exitCode) + "): " + said(exit->errors));
    }
    if (trimSpace(exit->output) != offeredVersion) {
        return fail("הגרסה החדשה מדווחת על גרסה " + said(exit->output) + " במקום " + std::string(offeredVersion));
    }
    return {};
}

} // namespace velkor
