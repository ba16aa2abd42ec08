#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velkor {

// Lock order: a parent's mutex before its children's (cancel walks downwards).
struct Context::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Error> reason;
    std::optional<Clock::time_point> deadline;
    bool cancellable = true;
    std::vector<std::weak_ptr<State>> children;

    // Ends this state and its descendants with reason, unless already ended.
    void cancel(const Error& why) {
        std::vector<std::shared_ptr<State>> live;
        {
            std::scoped_lock lock(mutex);
            if (reason) return;
            reason = why;
            for (auto& weak : children) {
                if (auto child = weak.lock()) live.push_back(std::move(child));
            }
            children.clear();
        }
        changed.notify_all();
        for (auto& child : live) child->cancel(why);
    }

    // Caller holds mutex.
    [[nodiscard]] std::optional<Error> endedLocked() const {
        if (reason) return reason;
        if (deadline && Clock::now() >= *deadline) return errDeadlineExceeded;
        return std::nullopt;
    }
};

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::background() {
    static const auto never = [] {
        auto s = std::make_shared<State>();
        s->cancellable = false;
        return s;
    }();
    return Context(never);
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
    std::scoped_lock lock(state_->mutex);
    return state_->endedLocked();
}

std::optional<Clock::time_point> Context::deadline() const {
    std::scoped_lock lock(state_->mutex);
    return state_->deadline;
}

bool Context::canEnd() const {
    std::scoped_lock lock(state_->mutex);
    return state_->cancellable || state_->deadline.has_value();
}

bool Context::sleepFor(Clock::duration d) const {
    const auto until = Clock::now() + d;
    std::unique_lock lock(state_->mutex);
    for (;;) {
        if (state_->endedLocked()) return false;
        const auto now = Clock::now();
        if (now >= until) return true;
        auto wakeAt = until;
        if (state_->deadline) wakeAt = std::min(wakeAt, *state_->deadline);
        state_->changed.wait_until(lock, wakeAt);
    }
}

ScopedContext::ScopedContext(const Context& parent) : ScopedContext(parent, std::nullopt) {}

ScopedContext::ScopedContext(const Context& parent, Clock::duration timeout)
    : ScopedContext(parent, Clock::now() + timeout) {}

ScopedContext::ScopedContext(const Context& parent, std::optional<Clock::time_point> deadline)
    : ctx_(std::make_shared<Context::State>()) {
    auto& child = *ctx_.state_;
    auto& up = *parent.state_;
    std::scoped_lock lock(up.mutex, child.mutex);
    child.deadline = deadline;
    if (up.deadline && (!child.deadline || *up.deadline < *child.deadline)) child.deadline = up.deadline;
    if (auto ended = up.endedLocked()) {
        child.reason = ended;
        return;
    }
    if (!up.cancellable) return;
    std::erase_if(up.children, [](const auto& weak) { return weak.expired(); });
    up.children.push_back(ctx_.state_);
}

ScopedContext::~ScopedContext() { cancel(); }

void ScopedContext::cancel() { ctx_.state_->cancel(errCanceled); }

// The stop flag lives under the context's own lock and wakes the same condition
// variable as the end of the context, so a stop can never slip in between the
// watcher's check and its wait. (A stop_token wait on condition_variable_any can
// miss such a wake-up with libstdc++: the watcher then slept until its deadline or
// for ever, seen under Wine.)
ContextWatch::ContextWatch(const Context& ctx, std::function<void()> onEnd) : ctx_(ctx) {
    if (!ctx.canEnd()) return;
    thread_ = std::thread([this, onEnd = std::move(onEnd)] {
        auto& state = *ctx_.state_;
        std::unique_lock lock(state.mutex);
        for (;;) {
            if (stopped_) return;
            if (state.endedLocked()) break;
            if (state.deadline) {
                state.changed.wait_until(lock, *state.deadline);
            } else {
                state.changed.wait(lock);
            }
        }
        lock.unlock();
        onEnd();
    });
}

ContextWatch::~ContextWatch() {
    if (!thread_.joinable()) return;
    {
        std::scoped_lock lock(ctx_.state_->mutex);
        stopped_ = true;
    }
    ctx_.state_->changed.notify_all();
    thread_.join();
}

} // namespace velkor
