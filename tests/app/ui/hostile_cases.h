#pragma once
// Requests another program or a web page could send the interface, as raw bytes,
// and the status each must get: refused, or answered without changing anything.
// Status 0: the connection ends without an answer.

#include <string>
#include <vector>

namespace velkor::test {

struct HostileCase {
    std::string name;
    std::string request;
    int status;
};

// One request; an empty host sends no Host header.
inline std::string rawRequest(const std::string& method, const std::string& target, const std::string& host,
                              const std::string& headers = "", const std::string& body = "") {
    std::string out = method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
    if (!host.empty()) out += "Host: " + host + "\r\n";
    out += headers;
    // Always a length (a POST without one is refused before the guard sees it), unless the case gives its own.
    if (headers.find("Content-Length:") == std::string::npos) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + body;
}

inline std::vector<HostileCase> hostileCases(int port, const std::string& token) {
    const std::string p = ":" + std::to_string(port);
    const std::string here = "127.0.0.1" + p;
    const std::string x = "X-Token: " + token + "\r\n";
    std::string wrong = token;
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    const std::string settings = R"({"serverUrl":"https://attacker.example","enrollKey":"stolen"})";
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    const auto get = [&](const std::string& host, const std::string& headers = "") {
        return rawRequest("GET", "/api/state", host, headers);
    };
    const auto terms = [&](const std::string& headers, const std::string& body = "", const std::string& target = "/api/terms") {
        return rawRequest("POST", target, here, headers, body);
    };
    return {
        {"no Host", get("", x), 403},
        {"foreign Host", get("attacker.example" + p, x), 403},
        {"rebinding name", get("a7f3.rebind.attacker.example" + p, x), 403},
        {"loopback address as a subdomain", get("127.0.0.1.evil" + p, x), 403},
        {"localhost as a subdomain", get("localhost.attacker.example" + p, x), 403},
        {"Host without port", get("127.0.0.1", x), 403},
        {"Host with empty name", get(p, x), 403},
        {"IPv6 loopback", get("[::1]" + p, x), 403},
        {"IPv4-mapped IPv6 loopback", get("[::ffff:127.0.0.1]" + p, x), 403},
        {"loopback as one number", get("2130706433" + p, x), 403},
        {"loopback shortened", get("127.1" + p, x), 403},
        {"localhost in capitals", get("LOCALHOST" + p, x), 403},
        {"foreign Host first of two", get("attacker.example" + p, "Host: " + here + "\r\n" + x), 403},
        {"no token, terms", terms(""), 403},
        {"empty token", terms("X-Token: \r\n"), 403},
        {"wrong token", terms("X-Token: " + wrong + "\r\n"), 403},
        {"short token", terms("X-Token: " + token.substr(0, 31) + "\r\n"), 403},
        {"long token", terms("X-Token: " + token + token + "\r\n"), 403},
        {"token with a space", terms("", "", "/api/terms?t=%20" + token), 403},
        {"token in a cookie", terms("Cookie: t=" + token + "; X-Token=" + token + "\r\n"), 403},
        {"token as a bearer", terms("Authorization: Bearer " + token + "\r\n"), 403},
        {"token in another header", terms("X-Velkor-Token: " + token + "\r\n"), 403},
        {"token in another parameter", terms("", "", "/api/terms?token=" + token), 403},
        {"token as a JSON member", terms("Content-Type: application/json\r\n", R"({"t":")" + token + R"("})"), 403},
        {"token as a form field", terms("Content-Type: application/x-www-form-urlencoded\r\n", "t=" + token), 403},
        {"settings from a form, token in it",
         rawRequest("POST", "/api/settings", here, "Content-Type: text/plain\r\n",
                    R"({"t":")" + token + R"(","serverUrl":"https://attacker.example","enrollKey":"stolen"})"),
         403},
        {"dot segments", rawRequest("GET", "/../config.json", here), 404},
        {"dot segments after a file", rawRequest("GET", "/app.js/../../config.json", here), 404},
        {"encoded dot segments", rawRequest("GET", "/%2e%2e/%2E%2E/config.json", here), 404},
        {"encoded slash", rawRequest("GET", "/..%2fconfig.json", here), 404},
        {"backslashes", rawRequest("GET", "/..\\..\\config.json", here), 404},
        {"encoded backslashes", rawRequest("GET", "/..%5c..%5cconfig.json", here), 404},
        {"double encoded", rawRequest("GET", "/%252e%252e/%252e%252e/config.json", here), 404},
        {"encoded NUL", rawRequest("GET", "/index.html%00.png", here), 404},
        {"absolute target", rawRequest("GET", "http://attacker.example/api/state", here, x), 404},
        {"PUT does not save the terms", rawRequest("PUT", "/api/terms", here, x, "{}"), 200},
        {"DELETE only reads the settings", rawRequest("DELETE", "/api/settings", here, x, settings), 200},
        {"PATCH only reads the settings", rawRequest("PATCH", "/api/settings", here, x, settings), 200},
        {"OPTIONS", rawRequest("OPTIONS", "/api/terms", here, x), 200},
        {"TRACE", rawRequest("TRACE", "/api/state", here, x), 400},
        {"CONNECT", rawRequest("CONNECT", here, here, x), 400},
        {"made-up method", rawRequest("BREW", "/api/scan", here, x), 400},
        {"TLS greeting", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
        {"oversized body",
         rawRequest("POST", "/api/settings", here, x + "Content-Length: 104857600\r\n") + std::string(65536, ' '), 413},
        {"overlong target", get(here, x).insert(14, "?pad=" + std::string(20000, 'a')), 414},
        {"overlong header", get(here, x + "X-Pad: " + std::string(20000, 'a') + "\r\n"), 400},
        {"deeply nested install", rawRequest("POST", "/api/install", here, x, R"({"ids":)" + nested + "}"), 200},
        {"deeply nested settings", rawRequest("POST", "/api/settings", here, x, R"({"serverUrl":)" + nested + "}"), 200},
        {"install body not JSON", rawRequest("POST", "/api/install", here, x, "ids=a&skipRestore=1"), 200},
        {"install body of wrong types", rawRequest("POST", "/api/install", here, x, R"({"ids":"a","skipRestore":"yes"})"), 200},
        {"install body a list", rawRequest("POST", "/api/install", here, x, R"([{"ids":["a"]}])"), 200},
    };
}

} // namespace velkor::test
