#include "wire/server_url.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

TEST(ServerURL, PlainHTTPOnlyToThisMachine) {
    const struct {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://x", true},
        {"https://support.example/api", true},
        {"HTTPS://Support.Example/api", true},
        {"http://127.0.0.1:8080/api", true},
        {"http://localhost/api", true},
        {"http://LOCALHOST:9/api", true},
        {"http://[::1]:1/", true},
        {"http://127.5.5.5/", true},
        {"http://127.255.255.255", true},
        {"http://example.com", false},
        {"HTTP://EXAMPLE.COM", false},
        {"http://127.0.0.1.evil.com/", false},
        {"http://localhost.evil.com", false},
        {"http://127.0.0.1@evil.com/", false},
        {"http://evil.com/http://127.0.0.1/", false},
        {"http://evil.com?127.0.0.1", false},
        {"http://evil.com#localhost", false},
        {"http://0127.0.0.1/", false},
        {"http://127.0.0.256/", false},
        {"http://127.0.0/", false},
        {"http://128.0.0.1/", false},
        {"http://[::2]/", false},
        {"http://[::1/", false},
        {"http://", false},
        {"https://", false},
        {"https:///api", false},
        {"ftp://127.0.0.1/", false},
        {"ftp://example.com/", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:8080", false},
        {"example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowedServerURL(c.url), c.allowed) << c.url;
}

} // namespace
} // namespace velkor
