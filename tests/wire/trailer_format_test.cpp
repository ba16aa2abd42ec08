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

// The list is written only when set, so a setup without one gets the trailer of
// before, byte for byte, and an older setup reading a newer trailer still finds
// its server and key.
TEST(EncodeTrailer, AllowedSignersTravelAndDecodeBack) {
    const std::string thumb = "0123456789abcdef0123456789ABCDEF01234567";
    const struct {
        const char* name;
        SignerList signers;
        std::string bodyTail; // after "enrollKey":"k"
    } cases[] = {
        {"none", {}, "}"},
        {"a thumbprint", {thumb}, R"(,"allowedSigners":[")" + thumb + R"("]})"},
        {"subjects with commas, quotes and Hebrew", {"CN=Vendor, O=\"V & V\", C=IL", "CN=ספק"},
         R"(,"allowedSigners":["CN=Vendor, O=\"V \u0026 V\", C=IL","CN=ספק"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto trailer = encodeTrailer("https://s", "k", c.signers);
        ASSERT_TRUE(trailer) << trailer.error().text();
        const std::string body = R"({"serverUrl":"https://s","enrollKey":"k")" + c.bodyTail;
        EXPECT_EQ(*trailer, body + trailerFooter(static_cast<std::uint32_t>(body.size())));
        const auto overlay = decodeTrailer(program + *trailer);
        EXPECT_EQ(overlay.Error, "");
        EXPECT_EQ(overlay.ServerURL, "https://s");
        EXPECT_EQ(overlay.EnrollKey, "k");
        EXPECT_EQ(overlay.AllowedSigners, c.signers);
    }
}

TEST(DecodeTrailer, AllowedSignersAsWritten) {
    const struct {
        const char* name;
        std::string body;
        SignerList signers;
    } cases[] = {
        {"an older trailer", R"({"serverUrl":"https://s","enrollKey":"k"})", {}},
        {"key in other case", R"({"serverUrl":"https://s","AllowedSigners":["CN=a"]})", {"CN=a"}},
        {"null", R"({"serverUrl":"https://s","allowedSigners":null})", {}},
        {"entries kept as they are", R"({"allowedSigners":[" CN=a ","CN=a"]})", {" CN=a ", "CN=a"}},
        // A list that was meant stays a list: a bad entry matches nothing rather
        // than leaving the PC without any.
        {"a number among them", R"({"allowedSigners":["CN=a",5]})", {"CN=a", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeTrailer(withBody(c.body)).AllowedSigners, c.signers) << c.name;
    }
}

TEST(EncodeTrailer, RefusedSignersWriteNoTrailer) {
    for (const SignerList& bad : {SignerList{""}, SignerList{"CN=a", "CN=\nb"}}) {
        const auto refused = encodeTrailer("https://s", "k", bad);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().text().starts_with("an allowed signer is empty") ||
                    refused.error().text().starts_with("the allowed signer \"CN=b\" holds a control character"))
            << refused.error().text();
    }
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

    // The list counts against the same bound.
    const std::string empty = R"({"serverUrl":"","enrollKey":"","allowedSigners":[]})";
    SignerList many(65, std::string(1000, 's'));
    // 65 quoted entries, each followed by a comma, then the last one, quoted.
    const std::size_t taken = empty.size() + 65 * 1003 + 2;
    many.push_back(std::string(65536 - taken, 't'));
    const auto full = encodeTrailer("", "", many);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->size(), trailerMaxSize);
    EXPECT_EQ(decodeTrailer(*full).AllowedSigners, many);
    many.back() += "t";
    auto over = encodeTrailer("", "", many);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "trailer body of 65537 bytes exceeds 65536");
}

} // namespace
} // namespace velkor
