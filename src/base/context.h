#pragma once
// Cancellation and deadlines for long operations (scripts, downloads, installs).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"

namespace velkor {

using Clock = std::chrono::steady_clock;

// The errors a context ends with, compared by identity.
inline const Error errCanceled{"context canceled"};
inline const Error errDeadlineExceeded{"context deadline exceeded"};

// A handle on a cancellation state that may also carry a deadline. Cheap to copy;
// copies observe the same state. A context ends when it is cancelled, when its
// deadline passes or when its parent ends, and it never starts again.
class Context {
public:
    // A context that never ends.
    static Context background();

    [[nodiscard]] bool done() const;
    // Why the context ended: errCanceled or errDeadlineExceeded; nullopt while it runs.
    [[nodiscard]] std::optional<Error> err() const;
    [[nodiscard]] std::optional<Clock::time_point> deadline() const;
    // Whether this context can end at all (background() cannot).
    [[nodiscard]] bool canEnd() const;

    // Blocks for up to d; returns false when the context ended first (or had ended).
    bool sleepFor(Clock::duration d) const;
    struct State;

private:
    friend class ScopedContext;
    friend class ContextWatch;
    explicit Context(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// A context derived from a parent and owned by one scope: it ends when its own
// timeout passes, when cancel() is called, when the parent ends, and at the latest
// when the scope is left, so a derived context is released on every path.
class ScopedContext {
public:
    explicit ScopedContext(const Context& parent);
    ScopedContext(const Context& parent, Clock::duration timeout);
    ~ScopedContext();
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;

    void cancel();
    [[nodiscard]] const Context& context() const { return ctx_; }
    operator const Context&() const { return ctx_; } // NOLINT: used as a Context

private:
    ScopedContext(const Context& parent, std::optional<Clock::time_point> deadline);
    Context ctx_;
};

// Calls onEnd on a thread of its own if ctx ends while the watch is alive. The
// destructor stops watching and waits for a running onEnd. Used to interrupt
// blocking system calls (terminate a child process, close a request handle).
class ContextWatch {
public:
    ContextWatch(const Context& ctx, std::function<void()> onEnd);
    ~ContextWatch();
    ContextWatch(const ContextWatch&) = delete;
    ContextWatch& operator=(const ContextWatch&) = delete;

private:
    Context ctx_;
    bool stopped_ = false; // guarded by the context's own lock
    std::thread thread_;
};

} // namespace velkor
