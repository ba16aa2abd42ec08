#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/pipe_reader.h"
#include "platform/posix/posix.h"

extern char** environ;

namespace velkor::platform {
namespace {

using posix::Fd;

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

PipeReader::ReadFn readerOf(Fd pipe) {
    return [fd = std::make_shared<Fd>(std::move(pipe))](char* buffer, std::size_t size) -> std::ptrdiff_t {
        for (;;) {
            const ssize_t n = ::read(fd->get(), buffer, size);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
}

// The raw command line of a detached child is shell text, as cmd.exe's is on Windows.
std::vector<std::string> argvFor(const ChildSpec& child) {
    if (child.rawCommandLine) return {"/bin/sh", "-c", *child.rawCommandLine};
    std::vector<std::string> argv{child.program};
    argv.insert(argv.end(), child.args.begin(), child.args.end());
    return argv;
}

// Spawns with stdin from /dev/null and stdout/stderr on the given descriptors
// (-1: /dev/null). Pipes are close-on-exec, so concurrent spawns cannot leak them.
Result<pid_t> spawn(const ChildSpec& child, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (auto [fd, target] : {std::pair{out, 1}, std::pair{err, 2}}) {
        if (fd < 0) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        }
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that ending it also ends what it started; a detached
    // child gets a session of its own instead.
    if (child.detached) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    } else {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }

    const auto args = argvFor(child);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("exec: \"" + child.program + "\": " + std::strerror(rc));
    return pid;
}

// Waits for pid. A terminate request from another thread kills the child's whole
// process group (its own children hold our output pipe too), and only while the
// child has not exited: a recycled pid is never hit, and a child that ended by
// itself keeps its own exit code.
class Waiter {
public:
    explicit Waiter(pid_t pid) : pid_(pid) {}

    void terminate() {
        std::scoped_lock lock(mutex_);
        if (exited_) return;
        siginfo_t info{};
        const bool ended =
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
        // An ended child keeps its exit code; what it left running still goes.
        if (!ended) terminated_ = true;
        ::kill(-pid_, SIGKILL);
    }

    Result<std::int64_t> wait() {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno));
        }
        bool terminated = false;
        {
            std::scoped_lock lock(mutex_);
            exited_ = true;
            terminated = terminated_;
        }
        // Leftovers of the group (grandchildren) go with it when we ended it.
        if (terminated) ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (info.si_code == CLD_EXITED) return static_cast<std::int64_t>(info.si_status);
        if (terminated && info.si_status == SIGKILL) return 1; // as TerminateProcess(h, 1) on Windows
        return 128 + static_cast<std::int64_t>(info.si_status);
    }

private:
    pid_t pid_;
    std::mutex mutex_;
    bool exited_ = false;
    bool terminated_ = false;
};

} // namespace

Result<std::string> findExecutable(std::string_view name) {
    const std::string file(name);
    if (file.find('/') != std::string::npos) {
        if (isExecutableFile(file)) return file;
        return fail("exec: \"" + file + "\": file does not exist");
    }
    const std::string path = getEnvOr("PATH", "");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        // Relative entries would resolve against the current directory.
        if (dir.empty() || dir[0] != '/') continue;
        if (const auto candidate = joinPath(dir, file); isExecutableFile(candidate)) return candidate;
    }
    return fail("exec: \"" + file + "\": executable file not found in $PATH");
}

Result<ChildExit> runChild(const Context& ctx, const ChildSpec& child) {
    auto out = makePipe();
    if (!out) return fail(out.error());
    std::optional<Pipe> err;
    if (child.separateErrors) {
        auto made = makePipe();
        if (!made) return fail(made.error());
        err = std::move(*made);
    }
    auto pid = spawn(child, out->write.get(), err ? err->write.get() : out->write.get());
    // Our copies of the write ends must go, or the readers never see the end.
    out->write.reset();
    if (err) err->write.reset();
    if (!pid) return fail(pid.error());

    // The child itself is waited for, not the end of its output: what it leaves
    // running may hold the pipes long after it ended.
    PipeReader output(readerOf(std::move(out->read)));
    std::optional<PipeReader> errors;
    if (err) errors.emplace(readerOf(std::move(err->read)));
    Waiter waiter(*pid);
    Result<std::int64_t> code = 0;
    {
        ContextWatch watch(ctx, [&waiter] { waiter.terminate(); });
        code = waiter.wait();
    }
    if (!code) return fail(code.error());
    const auto until = std::chrono::steady_clock::now() + pipeGraceAfterExit;
    ChildExit result{.exitCode = *code, .output = output.take(until)};
    if (errors) result.errors = errors->take(until);
    return result;
}

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

bool processRunning(std::uint32_t id) {
    // Signal 0 only asks; EPERM means it exists under another user. A zombie still
    // counts until its parent reaps it.
    const auto pid = static_cast<pid_t>(id);
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

Result<void> startChild(const ChildSpec& child) {
    auto pid = spawn(child, -1, -1);
    if (!pid) return fail(pid.error());
    // Reap it in the background so it does not linger as a zombie.
    std::thread([p = *pid] {
        int status = 0;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

Result<void> startWindowsCommand(const ChildSpec& child) {
    return fail("only Windows has the command interpreter for this; not run: " + commandLineFor(child));
}

} // namespace velkor::platform
