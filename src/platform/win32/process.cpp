#include "platform/process.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/pipe_reader.h"
#include "platform/win32/win32.h"

namespace velkor::platform {
namespace {

using win32::Handle;
using win32::widen;

bool isFile(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> split(std::string_view list, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == sep) {
            parts.emplace_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::vector<std::string> pathExtensions() {
    std::vector<std::string> exts;
    for (auto& ext : split(getEnvOr("PATHEXT", ".com;.exe;.bat;.cmd"), ';')) {
        if (ext.empty()) continue;
        if (ext[0] != '.') ext.insert(ext.begin(), '.');
        exts.push_back(toLowerAscii(ext));
    }
    return exts;
}

// The file as named when its base name has an extension, then with each of exts.
std::optional<std::string> withExtension(const std::string& file, const std::vector<std::string>& exts) {
    const auto base = file.substr(file.find_last_of("\\/:") + 1);
    if (base.find('.') != std::string::npos && isFile(file)) return file;
    for (const auto& ext : exts) {
        if (isFile(file + ext)) return file + ext;
    }
    return std::nullopt;
}

bool isAbsolute(std::string_view dir) {
    return (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.starts_with("\\\\");
}

// Handles are inherited by every child created with bInheritHandles while they
// are inheritable, so pipes are made inheritable only under this lock, and only
// for the one CreateProcessW they are meant for.
std::mutex& launchMutex() {
    static std::mutex m;
    return m;
}

struct Pipe {
    Handle read;
    Handle write;
};

Result<Pipe> makePipe() {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return fail("pipe: " + win32::errorText(GetLastError()));
    return Pipe{Handle(r), Handle(w)};
}

PipeReader::ReadFn readerOf(Handle pipe) {
    return [h = std::make_shared<Handle>(std::move(pipe))](char* buffer, std::size_t size) -> std::ptrdiff_t {
        DWORD n = 0;
        if (!ReadFile(h->get(), buffer, static_cast<DWORD>(size), &n, nullptr)) return -1;
        return static_cast<std::ptrdiff_t>(n);
    };
}

Handle openNul() {
    return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

struct StdHandles {
    HANDLE input;
    HANDLE output;
    HANDLE error;
};

struct Launched {
    Handle process;
    bool inJob = false;
};

// Starts the child; with a job, it joins the job before it runs a single
// instruction, so everything it starts belongs to the job too. Joining can fail
// (a parent job that forbids it, on older Windows); inJob then says so.
Result<Launched> launch(const ChildSpec& child, const StdHandles& io, HANDLE job = nullptr) {
    const auto flags = launchFlagsFor(child);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = io.input;
    si.hStdOutput = io.output;
    si.hStdError = io.error;
    if (flags.useShowWindow) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = flags.showWindow;
    }
    auto commandLine = widen(commandLineFor(child));
    const auto program = widen(child.program);
    PROCESS_INFORMATION pi{};

    std::scoped_lock lock(launchMutex());
    for (HANDLE h : {io.input, io.output, io.error}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const DWORD suspended = job != nullptr ? CREATE_SUSPENDED : 0;
    const BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   flags.creation | CREATE_UNICODE_ENVIRONMENT | suspended, nullptr, nullptr, &si, &pi);
    const DWORD error = GetLastError();
    for (HANDLE h : {io.input, io.output, io.error}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!ok) return fail("exec: \"" + child.program + "\": " + win32::errorText(error));
    Launched launched{.process = Handle(pi.hProcess)};
    if (job != nullptr) {
        launched.inJob = AssignProcessToJobObject(job, pi.hProcess) != FALSE;
        ResumeThread(pi.hThread);
    }
    CloseHandle(pi.hThread);
    return launched;
}

} // namespace

Result<std::string> findExecutable(std::string_view name) {
    const std::string file(name);
    const auto exts = pathExtensions();
    if (file.find_first_of(":\\/") != std::string::npos) {
        if (auto found = withExtension(file, exts)) return *found;
        return fail("exec: \"" + file + "\": file does not exist");
    }
    for (const auto& dir : split(getEnvOr("PATH", ""), ';')) {
        // Relative entries would resolve against the current directory.
        if (!isAbsolute(dir)) continue;
        if (auto found = withExtension(joinPath(dir, file), exts)) return *found;
    }
    return fail("exec: \"" + file + "\": executable file not found in %PATH%");
}

Result<ChildExit> runChild(const Context& ctx, const ChildSpec& child) {
    Handle nul = openNul();
    if (!nul.valid()) return fail("open NUL: " + win32::errorText(GetLastError()));
    auto out = makePipe();
    if (!out) return fail(out.error());
    std::optional<Pipe> err;
    if (child.separateErrors) {
        auto made = makePipe();
        if (!made) return fail(made.error());
        err = std::move(*made);
    }

    // The job lets an ended context end what the child started as well: those
    // processes hold our output pipe too.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    auto process = launch(child, {nul.get(), out->write.get(), err ? err->write.get() : out->write.get()}, job.get());
    // Our copies of the write ends must go, or the readers never see the end.
    out->write.reset();
    if (err) err->write.reset();
    if (!process) return fail(process.error());

    // The child itself is waited for, not the end of its output: what it leaves
    // running may hold the pipes long after it ended.
    PipeReader output(readerOf(std::move(out->read)));
    std::optional<PipeReader> errors;
    if (err) errors.emplace(readerOf(std::move(err->read)));
    {
        const HANDLE h = process->process.get();
        // Ending an empty job succeeds and ends nothing: a child outside the job is
        // ended itself, or a time limit would be lost.
        const HANDLE group = process->inJob ? job.get() : nullptr;
        ContextWatch watch(ctx, [h, group] {
            if (group == nullptr || !TerminateJobObject(group, 1)) TerminateProcess(h, 1);
        });
        WaitForSingleObject(h, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process->process.get(), &code);
    const auto until = std::chrono::steady_clock::now() + pipeGraceAfterExit;
    ChildExit result{.exitCode = code, .output = output.take(until)};
    if (errors) result.errors = errors->take(until);
    return result;
}

std::uint32_t processId() { return GetCurrentProcessId(); }

bool processRunning(std::uint32_t id) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process.valid()) return GetLastError() == ERROR_ACCESS_DENIED;
    // An ended process stays openable while anyone holds a handle on it.
    DWORD code = 0;
    return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

Result<void> startChild(const ChildSpec& child) {
    Handle nul = openNul();
    if (!nul.valid()) return fail("open NUL: " + win32::errorText(GetLastError()));
    auto launched = launch(child, {nul.get(), nul.get(), nul.get()});
    if (!launched) return fail(launched.error());
    return {};
}

Result<void> startWindowsCommand(const ChildSpec& child) { return startChild(child); }

} // namespace velkor::platform
