#pragma once
// The fake support server program (fake_server), running while the object lives,
// for end-to-end tests of the built executables.

#include <string>
#include <thread>

#include "base/context.h"
#include "support/temp_dir.h"

namespace velkor::test {

struct ServerProgramOptions {
    std::string jobs = "[]";      // the "jobs" member served, as JSON
    std::string catalogue = "[]"; // the "packages" member served, as JSON
    std::string refuse;           // comma-separated paths answered 403 "refused: PATH"
    std::string enrollKey;        // what bootstrap hands out; empty: the program's default
};

class ServerProgram {
public:
    // Returns once the program listens; a failed start is a test failure, and url()
    // is then empty.
    explicit ServerProgram(const ServerProgramOptions& options = {});
    ~ServerProgram();
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    [[nodiscard]] const std::string& url() const { return url_; }
    // The request log: one JSON line {"method","target","headers","body"} per
    // request, written before the request was answered.
    [[nodiscard]] std::string log() const;

private:
    TempDir dir_;
    std::string url_;
    ScopedContext running_{Context::background()};
    std::jthread thread_; // last: started once the rest exists
};

} // namespace velkor::test
