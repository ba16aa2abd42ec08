#pragma once
// A stand-in for the support server on 127.0.0.1: it speaks the server protocol
// (bootstrap, enrol, catalogue, package, report, jobs), records every request with
// its headers and body, and can be told to answer a path otherwise: a chosen status
// and body, a pause, or no answer at all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::test {

struct RecordedRequest {
    std::string method;
    std::string target; // path with its query
    std::map<std::string, std::string> headers; // names as sent
    std::string body;

    // The header's value; nullopt when the request did not carry it at all.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
    bool never = false; // accept the request and never answer
    std::chrono::milliseconds trickle{0}; // send the body 1 KiB at a time, pausing this long between pieces
};

class FakeServer {
public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string url() const;

    // Answers every request for path (without query) with reply, instead of the protocol.
    void answer(const std::string& path, CannedReply reply);
    // Answers only the next n requests for path with reply.
    void answerNext(const std::string& path, CannedReply reply, int n = 1);

    // Protocol state.
    void setIssuedEnrollKey(std::string key);   // what /api/bootstrap.php hands out
    void setIssueTokens(bool issue);             // false: enrolment answers without "token"
    void revokeTokens();                         // every token so far answers 401
    void setCatalogue(std::string packagesJson); // the "packages" member, as JSON
    void setJobs(std::string jobsJson);          // the "jobs" member, as JSON
    void setPackageFile(std::int64_t id, std::string bytes);

    // Called with each request as it is recorded, before it is answered, one call
    // at a time in the order recorded.
    void setRequestObserver(std::function<void(const RecordedRequest&)> observer);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    [[nodiscard]] std::vector<std::string> issuedTokens() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velkor::test
