#pragma once
// Error values and results: every fallible operation returns Result<T>.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velkor {

// A user-readable UTF-8 text, optionally wrapping the error that caused it.
// Copies share one immutable node, so an error declared once (a sentinel such as
// errCanceled) is recognised by identity wherever it travels, also when wrapped.
class Error {
public:
    explicit Error(std::string text);
    // text is the whole message; cause stays reachable through cause() and is().
    Error(std::string text, Error cause);

    [[nodiscard]] const std::string& text() const;
    // The wrapped error, or nullptr when there is none.
    [[nodiscard]] const Error* cause() const;
    // True when this error, or any error it wraps, is the very value target (not just
    // an equal text).
    [[nodiscard]] bool is(const Error& target) const;

private:
    struct Node;
    std::shared_ptr<const Node> node_;
};

// "prefix: cause's text", keeping cause reachable.
[[nodiscard]] Error wrap(std::string_view prefix, Error cause);

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the failure side of a Result.
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

} // namespace velkor
