// The public address serve is given: what it keeps, and what makes it refuse to start.

#include "server/core/public_url.h"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

TEST(PublicURL, KeptAsTheAgentsWillUseIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://support.example.com", "https://support.example.com"},
        {"https://support.example.com/", "https://support.example.com"},
        {"https://support.example.com:8443/velkor/", "https://support.example.com:8443/velkor"},
        {"HTTPS://Support.Example.com", "HTTPS://Support.Example.com"},
        {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
        {"https://xn--4dbrk0ce.example", "https://xn--4dbrk0ce.example"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://[::1]:8080", "http://[::1]:8080"},
    };
    for (const auto& [given, kept] : cases) {
        const auto parsed = parsePublicURL(given);
        ASSERT_TRUE(parsed) << given << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, kept) << given;
    }
}

TEST(PublicURL, RefusedAddresses) {
    const std::string refused[] = {
        "",
        "support.example.com",
        "http://support.example.com",           // plain HTTP to another machine
        "http://10.0.0.5:8080",
        "ftp://support.example.com",
        "https://",
        "https:///velkor",
        "https://user:secret@support.example.com",
        "https://support.example.com/?tenant=acme",
        "https://support.example.com/#top",
        "https://support.example.com:0",
        "https://support.example.com:65536",
        "https://support.example.com:https",
        "https://support.example.com:",
        "https://2001:db8::1/",
        "https://support example.com",
        "https://support.example.com/\x01",
        "https://תמיכה.example",
        "https://support.example.com/" + std::string(1000, 'a'),
    };
    for (const auto& url : refused) {
        const auto parsed = parsePublicURL(url);
        EXPECT_FALSE(parsed) << url;
        if (!parsed) {
            EXPECT_TRUE(parsed.error().text().starts_with("--public-url ")) << parsed.error().text();
        }
    }
}

} // namespace
} // namespace velkor::server
