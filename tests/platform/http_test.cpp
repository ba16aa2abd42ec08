#include "platform/http.h"

#include <gtest/gtest.h>

#include "support/raw_capture.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

TEST(Proxy, FromTheEnvironmentButNeverForLoopback) {
    test::ScopedEnv https("HTTPS_PROXY", "http://proxy.example:3128");
    test::ScopedEnv http("HTTP_PROXY", nullptr);
    test::ScopedEnv httpLower("http_proxy", "http://lower.example:8080");
    test::ScopedEnv noProxy("NO_PROXY", "internal.example, .corp.example");
    const struct {
        const char* url;
        const char* proxy;
    } cases[] = {
        {"https://support.example/api", "http://proxy.example:3128"},
        {"http://support.example/api", "http://lower.example:8080"},
        {"https://127.0.0.1:8443/api", ""},
        {"http://localhost/api", ""},
        {"http://[::1]:80/api", ""},
        {"https://internal.example/api", ""},
        {"https://a.corp.example/api", ""},
        {"https://corp.example/api", ""},
        {"https://notcorp.example/api", "http://proxy.example:3128"},
        {"https://user@support.example:444/x", "http://proxy.example:3128"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyFor(c.url), c.proxy) << c.url;
    test::ScopedEnv all("NO_PROXY", "*");
    EXPECT_EQ(proxyFor("https://support.example/api"), "");
}

TEST(HttpSend, StatusBodyAndHeadersAsSent) {
    // A proxy that does not exist: loopback requests must not go through it.
    test::ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:9");
    test::ScopedEnv proxyLower("http_proxy", "http://127.0.0.1:9");
    test::RawCapture capture(R"({"ok":true,"n":1})");
    std::string body;
    HttpHandlers handlers;
    handlers.onBody = [&body](std::string_view chunk) {
        body += chunk;
        return true;
    };
    const HttpRequest request{.method = "POST",
                              .url = capture.url() + "/api/report.php",
                              .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
                              .body = R"({"a":"ולקור"})"};
    auto status = httpSend(Context::background(), request, 10s, handlers);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(body, R"({"ok":true,"n":1})");
    const auto sent = capture.request();
    EXPECT_TRUE(sent.starts_with("POST /api/report.php HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("\r\nX-Empty:"), std::string::npos) << sent;
    EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"a\":\"ולקור\"}")) << sent;
}

TEST(HttpSend, RefusedConnectionNamesTheRequest) {
    std::string url;
    {
        test::RawCapture closed;
        url = closed.url(); // nothing listens there once it is gone
    }
    auto status = httpSend(Context::background(), HttpRequest{.method = "GET", .url = url + "/x"}, 10s, {});
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().text().starts_with("GET " + url + "/x: ")) << status.error().text();
}

} // namespace
} // namespace velkor::platform
