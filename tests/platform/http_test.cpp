/*
 * These tests drive proxyFor and httpSend with environment variables set per test and with sockets
 * on this machine. RawCapture plays the server: it supplies the URL, answers with a canned body
 * and afterwards returns the request as it came over the wire, so exact bytes can be compared. A
 * request that gets no status is expected as an error that starts with the method and URL. Once a
 * status has arrived the response is a value, and a body that breaks off is reported in bodyError
 * beside it.
 */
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
    // On Windows this and HTTP_PROXY are one variable, so the value has to be set after the null
    // above to stay in place.
    test::ScopedEnv httpLower("http_proxy", "http://lower.example:8080");
    // The entry with a leading dot covers corp.example as well as a.corp.example, but not
    // notcorp.example: a suffix counts only at a dot. The blank after the comma must not become
    // part of the name.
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
    // A lone star turns the proxy off even for the URL that got one in the first row of the table.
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
    // The Hebrew letters take two bytes each in UTF-8, so a length counted in characters would cut
    // the body and fail the last check.
    const HttpRequest request{.method = "POST",
                              .url = capture.url() + "/api/report.php",
                              .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
                              .body = R"({"a":"ולקור"})"};
    auto response = httpSend(Context::background(), request, 10s, handlers);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->bodyError);
    EXPECT_EQ(body, R"({"ok":true,"n":1})");
    const auto sent = capture.request();
    EXPECT_TRUE(sent.starts_with("POST /api/report.php HTTP/1.1\r\n")) << sent;
    // A header with an empty value must still be sent. Only the name and colon are compared, so a
    // blank after the colon is accepted too.
    EXPECT_NE(sent.find("\r\nX-Empty:"), std::string::npos) << sent;
    EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"a\":\"ולקור\"}")) << sent;
}

TEST(HttpSend, RefusedConnectionNamesTheRequest) {
    test::RefusingPort closed;
    const auto url = closed.url();
    auto response = httpSend(Context::background(), HttpRequest{.method = "GET", .url = url + "/x"}, 10s, {});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().text().starts_with("GET " + url + "/x: ")) << response.error().text();
}

TEST(HttpSend, LineBreakInAHeaderIsRefusedBeforeAnythingIsSent) {
    for (const char* value : {"token\r\nX-Admin: 1", "a\nb", "a\rb"}) {
        test::RawCapture capture;
        const HttpRequest request{.method = "GET", .url = capture.url() + "/x", .headers = {{"X-Machine-Token", value}}};
        auto response = httpSend(Context::background(), request, 10s, {});
        ASSERT_FALSE(response) << value;
        // The whole text is compared, which also proves that the message names the header without
        // repeating its value, here a token.
        EXPECT_EQ(response.error().text(), "GET " + capture.url() + "/x: header X-Machine-Token: line break in the value");
    }
}

TEST(HttpSend, BodyCutShortKeepsTheStatusAndWhatArrived) {
    // 3000 bytes are sent with status 200, while the announced length is 500 more.
    test::RawCapture capture(std::string(3000, 'b'), 200, 500);
    std::string body;
    HttpHandlers handlers;
    handlers.onBody = [&body](std::string_view chunk) {
        body += chunk;
        return true;
    };
    auto response = httpSend(Context::background(), HttpRequest{.method = "GET", .url = capture.url() + "/x"}, 10s, handlers);
    ASSERT_TRUE(response) << "the status had arrived: " << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(body, std::string(3000, 'b'));
    ASSERT_TRUE(response->bodyError) << "500 announced bytes never came";
    EXPECT_TRUE(response->bodyError->text().starts_with("GET " + capture.url() + "/x: ")) << response->bodyError->text();
}

} // namespace
} // namespace velkor::platform
