// A stand-in for a Windows console tool. Copied under the tool's name (taskkill.exe,
// schtasks.exe, powershell.exe ...) into a folder first on PATH, it records how it
// was called and answers as the test tells it through the environment, where NAME
// is its own file name without extension, upper-cased:
//   FAKE_TOOL_LOG      file that gets one line per call: a JSON array, name then args
//   FAKE_NAME_OUTPUT   text written to standard output
//   FAKE_NAME_STDERR   text written to standard error, after the output
//   FAKE_NAME_EXIT     exit code (default 0)
//   FAKE_NAME_SLEEP_MS pause before exiting
//   FAKE_TOOL_COMMAND_LINE_LOG  (Windows) file that gets the command line exactly as
//                      the process received it, one line per call, for a caller
//                      that passes it raw
// Called with "-File PATH" (as powershell.exe is), each of the last four is first
// looked up for that script: FAKE_NAME_SCRIPT_OUTPUT and so on, SCRIPT being the
// file's base name without extension, upper-cased (FAKE_POWERSHELL_SCAN_WU_OUTPUT).

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h> // GetCommandLineW: the raw line is what this fake is asked about
#endif

namespace {

std::string toolName() {
    auto path = velkor::platform::executablePath().value_or("fake_tool");
    auto base = path.substr(path.find_last_of("\\/") + 1);
    if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
    return velkor::toLowerAscii(base);
}

std::string envKey(const std::string& name, const char* what) {
    std::string key = "FAKE_";
    for (char c : name) key += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
    return key + "_" + what;
}

void appendLine(const char* logVariable, const std::string& line) {
    auto log = velkor::platform::getEnv(logVariable);
    if (!log || log->empty()) return;
    // A call the log misses fails the test that made it, so a log that cannot be
    // opened at once (a heavily loaded machine, Wine still closing the previous
    // call's handle) is tried again for a while.
    FILE* f = nullptr;
    for (int attempt = 0; f == nullptr && attempt < 100; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
#ifdef _WIN32
        f = _wfopen(reinterpret_cast<const wchar_t*>(velkor::utf8ToUtf16(*log).c_str()), L"ab");
#else
        f = std::fopen(log->c_str(), "ab");
#endif
    }
    if (f == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

void record(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> call{name};
    call.insert(call.end(), args.begin(), args.end());
    appendLine("FAKE_TOOL_LOG", velkor::json::marshal(call) + "\n");
#ifdef _WIN32
    const std::wstring raw = GetCommandLineW();
    appendLine("FAKE_TOOL_COMMAND_LINE_LOG", velkor::utf16ToUtf8(std::u16string(raw.begin(), raw.end())) + "\n");
#endif
}

// The base name, without extension, of the file after "-File"; empty without one.
std::string scriptOf(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (!velkor::equalFoldAscii(args[i], "-File")) continue;
        auto base = args[i + 1].substr(args[i + 1].find_last_of("\\/") + 1);
        return base.substr(0, base.rfind('.'));
    }
    return "";
}

// The answer set for this script, else the one for the tool.
std::string answer(const std::string& name, const std::string& script, const char* what, const char* fallback) {
    using velkor::platform::getEnv;
    if (!script.empty()) {
        if (auto value = getEnv(envKey(name + "_" + script, what))) return *value;
    }
    return getEnv(envKey(name, what)).value_or(fallback);
}

void emit(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int fake(const std::vector<std::string>& args) {
    const auto name = toolName();
    const auto script = scriptOf(args);
    record(name, args);
    emit(stdout, answer(name, script, "OUTPUT", ""));
    emit(stderr, answer(name, script, "STDERR", ""));
    if (const auto ms = std::stoi(answer(name, script, "SLEEP_MS", "0")); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return std::stoi(answer(name, script, "EXIT", "0"));
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const auto args = velkor::argsFromWide(argc, argv);
    return fake(args);
}
#else
int main(int argc, char** argv) { return fake(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
