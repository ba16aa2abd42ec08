#include "wire/trailer_format.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/trailer_bytes.h"

namespace velkor {
namespace {

const std::string program(3000, 'P'); // stands for the setup's own bytes

using test::trailerFooter;

std::string withBody(const std::string& body) { return program + body + trailerFooter(static_cast<std::uint32_t>(body.size())); }

TEST(DecodeTrailer, Table) {
    const std::string body65536 = R"({"serverUrl":"https://s","enrollKey":"k")" + std::string(65536 - 41, ' ') + "}";
    ASSERT_EQ(body65536.size(), 65536u);
    const struct {
        const char* name;
        std::string file;
        const char* url;
        const char* key;
        const char* error; // nullptr: a JSON error
    } cases[] = {
        {"no trailer", program, "", "", "no overlay"},
        {"smaller than a footer", "MZ", "", "", "no overlay"},
        {"empty", "", "", "", "no overlay"},
        {"n = 0", program + trailerFooter(0), "", "", "bad overlay"},
        {"n = 65537", program + std::string(65537, ' ') + trailerFooter(65537), "", "", "bad overlay"},
        {"n beyond the file", "xx" + trailerFooter(3), "", "", "bad overlay"},
        {"n = 65536", program + body65536 + trailerFooter(65536), "https://s", "k", ""},
        {"n = 65536, the tail only", body65536 + trailerFooter(65536), "https://s", "k", ""},
        {"magic with other last bytes", program + "{}" + trailerFooter(2, std::string_view("VKCFG1\n\0", 8)), "", "", "no overlay"},
        {"url trimmed, key kept", withBody(R"({"serverUrl":"  https://h/x//  ","enrollKey":" k y "})"), "https://h/x", " k y ", ""},
        {"keys in other case", withBody(R"({"SERVERURL":"https://h","EnrollKey":"k"})"), "https://h", "k", ""},
        {"number for serverUrl", withBody(R"({"serverUrl":5,"enrollKey":"k"})"), "", "k",
         R"(json: cannot unmarshal number into "serverUrl" of type string)"},
        {"body not JSON", withBody("{not json"), "", "", nullptr},
        {"body only a file's end", std::string("\x01", 1) + trailerFooter(1), "", "", nullptr},
    };
    for (const auto& c : cases) {
        const auto overlay = decodeTrailer(c.file);
        EXPECT_EQ(overlay.ServerURL, c.url) << c.name;
        EXPECT_EQ(overlay.EnrollKey, c.key) << c.name;
        if (c.error != nullptr) {
            EXPECT_EQ(overlay.Error, c.error) << c.name;
        } else {
            EXPECT_TRUE(overlay.Error.starts_with("json: ")) << c.name << ": " << overlay.Error;
        }
    }
}

TEST(EncodeTrailer, WritesTheLayoutThatDecodesBack) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    const auto trailer = encodeTrailer("https://support.example/api", key);
    ASSERT_TRUE(trailer);
    const std::string body = R"({"serverUrl":"https://support.example/api","enrollKey":")" + key + "\"}";
    EXPECT_EQ(*trailer, body + trailerFooter(static_cast<std::uint32_t>(body.size())));
    EXPECT_TRUE(endsWithTrailer(program + *trailer));
    EXPECT_FALSE(endsWithTrailer(program));
    EXPECT_FALSE(endsWithTrailer(trailer->substr(0, trailer->size() - 1)));

    const auto overlay = decodeTrailer(program + *trailer);
    EXPECT_EQ(overlay.ServerURL, "https://support.example/api");
    EXPECT_EQ(overlay.EnrollKey, key);
    EXPECT_EQ(overlay.Error, "");
}

TEST(EncodeTrailer, BodyOver65536BytesIsRefused) {
    const std::string fits(65536 - std::string(R"({"serverUrl":"","enrollKey":""})").size(), 'k');
    const auto largest = encodeTrailer("", fits);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), trailerMaxSize);
    EXPECT_EQ(decodeTrailer(*largest).EnrollKey, fits);
    auto refused = encodeTrailer("", fits + "k");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "trailer body of 65537 bytes exceeds 65536");
}

} // namespace
} // namespace velkor
