/*
 * Starts console tools hidden and turns their outcome into errors. runHidden finds and runs the
 * tool, and run adds the check of its exit code, naming the tool and quoting its output on
 * failure.
 */
#include "common/run.h"

#include "base/text.h"

namespace velkor {
namespace {

Error toolError(std::string_view name, Error failure, std::string_view output) {
    std::string text(name);
    text += ": ";
    text += failure.text();
    text += ' ';
    text += trimSpace(output);
    // failure's text was copied above, before the move; failure itself stays wrapped as the cause,
    // so callers can still test for it.
    return Error(std::move(text), std::move(failure));
}

} // namespace

Error exitStatus(const Context& ctx, std::int64_t code) {
    std::string text = "exit status " + std::to_string(code);
    // Wrapping the context's error lets callers tell a cancelled tool from one that failed by
    // itself.
    if (auto ended = ctx.err()) return Error(std::move(text), *ended);
    return Error(std::move(text));
}

Result<platform::ChildExit> runHidden(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                                      Capture capture) {
    auto path = platform::findExecutable(name);
    if (!path) return fail(path.error());
    platform::ChildSpec child{.program = *path, .args = args, .separateErrors = capture == Capture::Separate};
    platform::hide(child);
    return platform::runChild(ctx, child);
}

Result<void> run(const Context& ctx, std::string_view name, const std::vector<std::string>& args) {
    auto exit = runHidden(ctx, name, args);
    // The tool never ran to an exit code here, so there is no output to quote.
    if (!exit) return fail(toolError(name, exit.error(), ""));
    if (exit->exitCode == 0) return {};
    return fail(toolError(name, exitStatus(ctx, exit->exitCode), exit->output));
}

std::vector<std::string> powerShellFileArgs(std::string_view path, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", std::string(path)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

} // namespace velkor
