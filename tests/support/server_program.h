#pragma once
// The fake support server program (fake_server), running while the object lives,
// for end-to-end tests of the built executables.

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/temp_dir.h"

namespace velkor::test {

struct ServerProgramOptions {
    std::string jobs = "[]";      // the "jobs" member served, as JSON
    std::string catalogue = "[]"; // the "packages" member served, as JSON
    std::string packages = "{}";  // the package files served: a JSON object of ID to content
    std::string refuse;           // comma-separated paths answered 403 "refused: PATH"
    std::string enrollKey;        // what bootstrap hands out; empty: the program's default
};

// One request as the server program received it.
struct ReceivedRequest {
    std::string call; // "METHOD target"
    std::string body;
    friend bool operator==(const ReceivedRequest&, const ReceivedRequest&) = default;
    friend std::ostream& operator<<(std::ostream& os, const ReceivedRequest& r) { return os << r.call << " " << r.body; }
};

// A job's status as the client sends it.
ReceivedRequest jobResult(std::int64_t id, std::string_view status, std::string_view log = "");

// A job's log as the client sends it: the lines joined by line feeds, no final one.
std::string jobLog(std::initializer_list<std::string_view> lines);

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
    // The same log read as requests, in order; complete once the client has its answers.
    [[nodiscard]] std::vector<ReceivedRequest> received() const;

private:
    TempDir dir_;
    std::string url_;
    ScopedContext running_{Context::background()};
    std::jthread thread_; // last: started once the rest exists
};

} // namespace velkor::test
