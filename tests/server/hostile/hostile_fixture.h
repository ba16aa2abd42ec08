#pragma once
// The real server (velkor-server serve) on either engine, with a small world in
// it: tenants acme (machines acme-pc-1 and acme-pc-2) and beta (beta-pc-1), a
// package and a job of each, an admin (dana) and a technician of acme (eli), each
// with an authenticator; its public address given, and the addresses 127.0.9.0/24
// trusted as its reverse proxies (a request from anywhere else is a client's own);
// and requests sent to it byte for byte, as a hostile client sends them: no client
// library tidies the target, the headers or the framing.

#include <gtest/gtest.h>

#include <map>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server/storage/database.h"
#include "support/support_server.h"
#include "support/test_database.h"

namespace velkor::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int Status = 0;
    std::string Head; // the status line and the headers
    std::string Body;
    json::Value Json; // the body, when it is JSON

    [[nodiscard]] std::string header(std::string_view name) const;
};

// One request on a connection of its own (from that local address, when given),
// its answer awaited at most limit.
[[nodiscard]] Reply exchange(int port, const std::string& method, const std::string& target,
                             const std::string& body = "", const Headers& headers = {}, const std::string& from = "",
                             std::chrono::seconds limit = std::chrono::seconds(30));

struct Agent {
    std::string Id;
    std::string Token;
    std::string Number; // as the panel names machines
};

struct PanelUser {
    std::string Cookie; // the session cookie's value
    std::string Csrf;
};

class Hostile : public ::testing::TestWithParam<server::Engine> {
public:
    static constexpr std::string_view trustedProxies = "127.0.9.0/24";

    void SetUp() override;

    Reply agent(const Agent& as, const std::string& method, const std::string& target, const std::string& body = "");
    // A request of the panel with this session and CSRF token (either may be empty).
    Reply panel(const std::string& cookie, const std::string& csrf, const std::string& method,
                const std::string& target, const std::string& body = "");
    Reply panel(const PanelUser& as, const std::string& method, const std::string& target, const std::string& body = "");
    PanelUser signIn(const std::string& name, const std::string& password);
    // The next code of name's authenticator, given at SetUp (user totp): a later
    // step each time, within a step of the clock, waiting for the clock when the
    // steps near it are used. spend: false for an attempt that is to be refused
    // before its code is looked at, so that the same code is still the next one.
    std::string nextCode(const std::string& name, bool spend = true);
    Agent enrol(const std::string& key, const std::string& id, const std::string& hostname);

    // A command of the server, expected to succeed: its output.
    std::string cli(const std::vector<std::string>& args);
    json::Value cliJson(std::vector<std::string> args);
    // The listings a refused request must leave as they were: machines, the first
    // three with their rows and jobs, packages, tenants, keys (their uses) and the
    // audit log.
    std::string world();

    TestDatabase database{GetParam()};
    SupportServer server{
        {"--public-url", "https://support.example.com", "--trusted-proxy", std::string(trustedProxies)}, database.url()};
    std::string acmeKey;
    std::string betaKey;
    Agent acme1;
    Agent acme2;
    Agent beta1;
    std::string acmePackage; // ids
    std::string betaPackage;
    std::string acmeJob; // of acme-pc-1
    std::string acme2Job;
    std::string betaJob;
    PanelUser dana;
    PanelUser eli;
    std::map<std::string, std::string> secrets; // of the authenticators, by user
    std::map<std::string, std::int64_t> lastSteps;
};

} // namespace velkor::test
