#include "app/scripts/run_ps.h"

#include "app_files.h"
#include "base/text.h"
#include "common/datadir.h"
#include "common/run.h"
#include "platform/fs.h"

namespace velkor {
namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";
// Enough for PowerShell's message and where it stood; its category lines after
// that add little for the person reading it.
constexpr std::size_t errorTextLimit = 500;

Result<std::string> writeScript(std::string_view name) {
    const std::string key = "ps/" + std::string(name);
    auto bytes = app_files::find(key);
    if (!bytes) return fail("open " + key + ": file does not exist");
    const auto folder = platform::joinPath(dataDir(), "ps");
    (void)platform::createDirectories(folder); // the write below reports a failure
    const auto path = platform::joinPath(folder, name);
    auto written = platform::writeFileReplacing(path, withByteOrderMark(*bytes));
    if (!written) return fail(written.error());
    return path;
}

// "exit status N", followed by what PowerShell wrote to its error stream (a script
// that never ran, such as a parameter it could not bind, says why only there).
Error failedRun(const Context& ctx, std::int64_t code, std::string_view errors) {
    Error status = exitStatus(ctx, code);
    const std::string said = cutUtf8(trimSpace(withoutControls(errors)), errorTextLimit);
    if (said.empty()) return status;
    return Error(status.text() + " " + said, status);
}

} // namespace

std::string withByteOrderMark(std::string_view bytes) {
    if (bytes.starts_with(bom)) return std::string(bytes);
    return std::string(bom) + std::string(bytes);
}

std::string_view fromFirstBrace(std::string_view output) {
    const auto brace = output.find('{');
    return brace == std::string_view::npos ? output : output.substr(brace);
}

Result<std::string> runPS(const Context& ctx, std::string_view name, const std::vector<std::string>& args) {
    auto script = writeScript(name);
    if (!script) return fail(script.error());
    auto exit = runHidden(ctx, "powershell.exe", powerShellFileArgs(*script, args), Capture::Separate);
    if (!exit) return fail(wrap(name, exit.error()));
    std::string output(fromFirstBrace(exit->output));
    // A failing script that still answered is judged by its answer.
    if (exit->exitCode != 0 && output.empty()) {
        return fail(wrap(name, failedRun(ctx, exit->exitCode, exit->errors)));
    }
    return output;
}

} // namespace velkor
