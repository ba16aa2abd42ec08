#include "app/update/script_check.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace velkor {
namespace {

// Walks the text once; each step consumes one token or one character.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    Result<void> run() {
        while (at_ < text_.size()) {
            if (auto stepped = step(); !stepped) return stepped;
        }
        if (!open_.empty()) return failAt(openLines_.back(), std::string("'") + open_.back() + "' is never closed");
        return {};
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    int line_ = 1;
    std::string open_;
    std::vector<int> openLines_;

    static std::unexpected<Error> failAt(int line, const std::string& what) {
        return fail("line " + std::to_string(line) + ": " + what);
    }
    [[nodiscard]] bool startsWith(std::string_view s) const { return text_.substr(at_).starts_with(s); }
    void advance(std::size_t n) {
        for (std::size_t i = 0; i < n && at_ < text_.size(); ++i, ++at_) line_ += text_[at_] == '\n' ? 1 : 0;
    }

    Result<void> step() {
        if (startsWith("<#")) return skipPast("#>", "a block comment");
        if (startsWith("@'") || startsWith("@\"")) return skipHereString();
        const char c = text_[at_];
        if (c == '#') return skipLine();
        if (c == '\'') return skipQuoted('\'', false);
        if (c == '"') return skipQuoted('"', true);
        if (c == '`') {
            advance(2); // an escaped character outside a string stands for itself
            return {};
        }
        return bracket(c);
    }

    Result<void> bracket(char c) {
        static constexpr std::string_view opening = "({[", closing = ")}]";
        if (opening.find(c) != std::string_view::npos) {
            open_ += c;
            openLines_.push_back(line_);
        } else if (const auto k = closing.find(c); k != std::string_view::npos) {
            if (open_.empty() || open_.back() != opening[k]) return failAt(line_, std::string("unexpected '") + c + "'");
            open_.pop_back();
            openLines_.pop_back();
        }
        advance(1);
        return {};
    }

    Result<void> skipLine() {
        while (at_ < text_.size() && text_[at_] != '\n') advance(1);
        return {};
    }

    Result<void> skipPast(std::string_view end, const char* what) {
        const int started = line_;
        const auto found = text_.find(end, at_ + 2);
        if (found == std::string_view::npos) return failAt(started, std::string(what) + " is never closed");
        advance(found + end.size() - at_);
        return {};
    }

    // A here-string ends with its quote and "@" at the start of a line.
    Result<void> skipHereString() {
        const int started = line_;
        const std::string end = std::string("\n") + text_[at_ + 1] + "@";
        const auto found = text_.find(end, at_ + 2);
        if (found == std::string_view::npos) return failAt(started, "a here-string is never closed");
        advance(found + end.size() - at_);
        return {};
    }

    // "$( … )" inside a double-quoted string is code again, strings and all.
    Result<void> skipSubexpression() {
        advance(1);
        const auto depth = open_.size();
        if (auto opened = bracket('('); !opened) return opened;
        while (at_ < text_.size() && open_.size() > depth) {
            if (auto stepped = step(); !stepped) return stepped;
        }
        return {};
    }

    Result<void> skipQuoted(char quote, bool escapes) {
        const int started = line_;
        advance(1);
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (escapes && c == '`') {
                advance(2);
            } else if (escapes && startsWith("$(")) {
                if (auto inner = skipSubexpression(); !inner) return inner;
            } else if (c == quote && at_ + 1 < text_.size() && text_[at_ + 1] == quote) {
                advance(2); // a doubled quote stands for itself
            } else if (c == quote) {
                advance(1);
                return {};
            } else {
                advance(1);
            }
        }
        return failAt(started, "a string is never closed");
    }
};

} // namespace

Result<void> checkScriptStructure(std::string_view text) {
    if (toValidUtf8(text) != text) return fail("not valid UTF-8");
    return Scanner(text).run();
}

} // namespace velkor
