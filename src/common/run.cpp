#include "common/run.h"

#include "base/text.h"
#include "platform/process.h"

namespace velkor {
namespace {

Error toolError(std::string_view name, Error failure, std::string_view output) {
    std::string text(name);
    text += ": ";
    text += failure.text();
    text += ' ';
    text += trimSpace(output);
    return Error(std::move(text), std::move(failure));
}

} // namespace

Result<void> run(std::string_view name, const std::vector<std::string>& args) {
    auto path = platform::findExecutable(name);
    if (!path) return fail(toolError(name, path.error(), ""));
    platform::ChildSpec child{.program = *path, .args = args};
    platform::Hide(child);
    auto exit = platform::runChild(Context::background(), child);
    if (!exit) return fail(toolError(name, exit.error(), ""));
    if (exit->exitCode == 0) return {};
    return fail(toolError(name, Error("exit status " + std::to_string(exit->exitCode)), exit->output));
}

} // namespace velkor
