/*
 * A detached thread appends what the callback reads to a buffer shared with the owner, who
 * collects it after a bounded wait.
 */
#include "platform/pipe_reader.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velkor::platform {

// Shared by the reader's thread and the owner; whichever ends last frees it.
struct PipeReader::State {
    std::mutex mutex;
    std::condition_variable ended;
    std::string text;
    bool done = false;      // the pipe ended
    bool abandoned = false; // the owner took what there was
};

PipeReader::PipeReader(ReadFn read) : state_(std::make_shared<State>()) {
    std::thread([state = state_, read = std::move(read)] {
        char buffer[16 * 1024];
        for (;;) {
            // Called without the mutex, so a read that blocks for hours cannot keep take() or the
            // destructor waiting.
            const std::ptrdiff_t n = read(buffer, sizeof buffer);
            if (n <= 0) break;
            std::scoped_lock lock(state->mutex);
            // Reading goes on after the owner has left, so a process still writing to the pipe
            // does not block on a full one.
            if (!state->abandoned) state->text.append(buffer, static_cast<std::size_t>(n));
        }
        std::scoped_lock lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
    }).detach();
}

PipeReader::~PipeReader() {
    std::scoped_lock lock(state_->mutex);
    state_->abandoned = true;
}

std::string PipeReader::take(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(state_->mutex);
    // Checking done also covers a pipe that ended before take() was called, whose notification
    // nobody heard.
    state_->ended.wait_until(lock, until, [this] { return state_->done; });
    state_->abandoned = true;
    return std::move(state_->text);
}

} // namespace velkor::platform
