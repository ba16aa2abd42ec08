#pragma once
// Who the interface serves: requests with their Host and token, and the status
// each must get. Asked of the handler in-process and of the running program.

#include <httplib.h>

#include <string>
#include <vector>

namespace velkor::test {

struct GuardCase {
    std::string name;
    std::string target;
    httplib::Headers headers; // a missing Host is sent as "127.0.0.1:<port>"
    int status;
};

inline std::vector<GuardCase> guardCases(int port, const std::string& token) {
    const std::string p = std::to_string(port);
    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    return {
        {"unknown host", "/api/state", {{"Host", "attacker.example:" + p}, {"X-Token", token}}, 403},
        {"IPv6 loopback", "/api/state", {{"Host", "[::1]:" + p}, {"X-Token", token}}, 403},
        {"no port", "/api/state", {{"Host", "127.0.0.1"}, {"X-Token", token}}, 403},
        {"name in capitals", "/api/state", {{"Host", "LOCALHOST:" + p}, {"X-Token", token}}, 403},
        {"no token", "/api/state", {}, 403},
        {"wrong token", "/api/state", {{"X-Token", wrong}}, 403},
        {"token of another length", "/api/state?t=" + token + "0", {}, 403},
        {"unknown API path, no token", "/api/x", {}, 404},
        {"page without token", "/", {}, 200},
        {"script without token", "/app.js", {}, 200},
        {"logo without token", "/logo.png", {}, 200},
        {"unknown file", "/nope.txt", {}, 404},
        {"by name", "/api/state", {{"Host", "localhost:" + p}, {"X-Token", token}}, 200},
        {"token in the query", "/api/state?t=" + token, {}, 200},
        {"by address", "/api/state", {{"X-Token", token}}, 200},
    };
}

// Asks the server on the loopback port; a missing Host header gets the right one.
inline httplib::Result askLoopback(int port, const std::string& method, const std::string& target,
                                   const std::string& body = "", httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    if (headers.find("Host") == headers.end()) headers.emplace("Host", "127.0.0.1:" + std::to_string(port));
    if (method == "POST") return client.Post(target, headers, body, "application/json");
    return client.Get(target, headers);
}

} // namespace velkor::test
