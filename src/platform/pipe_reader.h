#pragma once
// Reading a child's output pipe on a thread of its own, for as long as the caller
// wants it. Private to the platform layer: both process implementations use it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velkor::platform {

// Reads until read() answers 0 or less (the pipe's end or an error). read owns
// what it reads from and is called only on the reader's thread.
//
// A program that leaves a process of its own running hands that process its end of
// the pipe, which may then stay open for hours after the program itself ended. So
// the reader is never joined: take() waits for the end only until a moment the
// caller chooses, and a reader still blocked then finishes on its own thread,
// dropping what it reads, when the pipe finally ends or the process exits.
class PipeReader {
public:
    using ReadFn = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

    explicit PipeReader(ReadFn read);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // What was read by the pipe's end, or by until, whichever comes first; reading
    // stops for good either way.
    [[nodiscard]] std::string take(std::chrono::steady_clock::time_point until);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// How long the readers of a child that has ended may still take: its output is
// whole long before this unless something it started holds the pipe.
inline constexpr std::chrono::seconds pipeGraceAfterExit{2};

} // namespace velkor::platform
