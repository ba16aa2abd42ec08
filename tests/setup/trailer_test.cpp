/*
 * Checks reading and appending a setup's configuration trailer through real files. Each test
 * writes bytes to a temporary directory, calls the trailer functions on that path, then compares
 * the decoded fields, the error text or the file's exact bytes. Expected layouts are built here as
 * program, JSON body and footer, so they do not depend on the encoder under test.
 */
#include "setup/trailer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/fs.h"
#include "support/temp_dir.h"

#include "support/trailer_bytes.h"

namespace velkor {
namespace {

const std::string program(3000, 'P'); // stands for the setup's own bytes

using test::trailerFooter;

// The footer is computed from the body's own size, so n matches here; the case with a wrong n
// calls trailerFooter directly.
std::string withBody(const std::string& body, const std::string& before = program) {
    return before + body + trailerFooter(static_cast<std::uint32_t>(body.size()));
}

// Only the file's end is read, so what lies before a trailer, however long, must
// not change what is read; the format itself is tested with decodeTrailer.
TEST(ReadOverlay, ReadsTheTrailerAtTheFilesEnd) {
    const std::string big(3 * trailerMaxSize + 5, 'P');
    // The text before the padding is 40 bytes and the closing brace is 1, so 65536 - 41 spaces
    // make exactly 65536 bytes, the largest body allowed. JSON permits the spaces before the
    // brace.
    const std::string body65536 = R"({"serverUrl":"https://s","enrollKey":"k")" + std::string(65536 - 41, ' ') + "}";
    const struct {
        const char* name;
        std::string file;
        const char* url;
        const char* key;
        const char* error;
    } cases[] = {
        {"no trailer", program, "", "", "no overlay"},
        {"no trailer, a long file", big, "", "", "no overlay"},
        {"empty", "", "", "", "no overlay"},
        {"smaller than a footer", "MZ", "", "", "no overlay"},
        {"n beyond the file", "xx" + trailerFooter(3), "", "", "bad overlay"},
        {"after a short program", withBody(R"({"serverUrl":"https://h/","enrollKey":"k"})"), "https://h", "k", ""},
        {"after a long program", withBody(R"({"serverUrl":"https://h","enrollKey":"k"})", big), "https://h", "k", ""},
        {"n = 65536 after a long program", withBody(body65536, big), "https://s", "k", ""},
        {"a body that half decodes", withBody(R"({"serverUrl":5,"enrollKey":"k"})"), "", "k",
         R"(json: cannot unmarshal number into "serverUrl" of type string)"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        // Every case reuses one path, so each write has to replace the previous case's content
        // completely.
        const auto path = dir.file("setup.exe");
        ASSERT_TRUE(platform::writeFile(path, c.file));
        const auto overlay = readOverlayFrom(path);
        EXPECT_EQ(overlay.ServerURL, c.url) << c.name;
        EXPECT_EQ(overlay.EnrollKey, c.key) << c.name;
        EXPECT_EQ(overlay.Error, c.error) << c.name;
    }
    // A file that cannot be opened must stay distinguishable from one that merely has no trailer,
    // which reports "no overlay".
    EXPECT_TRUE(readOverlayFrom(dir.file("missing.exe")).Error.starts_with("open ")) << "the open error itself";
}

TEST(AppendTrailer, WritesTheLayoutOnceAndRefusesASecond) {
    test::TempDir dir;
    const auto path = dir.file("VelkorDrivers-Setup.exe");
    ASSERT_TRUE(platform::writeFile(path, program));
    const std::string key = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(appendTrailer(path, "https://support.example/api", key));

    const auto bytes = platform::readFile(path).value_or("");
    const std::string body = R"({"serverUrl":"https://support.example/api","enrollKey":")" + key + "\"}";
    EXPECT_EQ(bytes, program + body + trailerFooter(static_cast<std::uint32_t>(body.size())));
    const auto overlay = readOverlayFrom(path);
    EXPECT_EQ(overlay.ServerURL, "https://support.example/api");
    EXPECT_EQ(overlay.EnrollKey, key);
    EXPECT_EQ(overlay.Error, "");

    // The second call uses a different URL and an empty key, so a silent overwrite or a second
    // trailer would show up in the byte comparison below.
    auto again = appendTrailer(path, "https://other.example", "");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().text().find("already carries a configuration trailer"), std::string::npos);
    EXPECT_EQ(platform::readFile(path).value_or(""), bytes);
}

TEST(AppendTrailer, BodyOver65536BytesIsRefused) {
    test::TempDir dir;
    const auto path = dir.file("setup.exe");
    ASSERT_TRUE(platform::writeFile(path, program));
    // The JSON around an empty URL and key takes 31 bytes, which leaves 65505 for the key. That
    // body still encodes; one more "k" makes the 65537 of the error text.
    const std::string fits(65536 - std::string(R"({"serverUrl":"","enrollKey":""})").size(), 'k');
    EXPECT_TRUE(encodeTrailer("", fits));
    auto refused = appendTrailer(path, "", fits + "k");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "trailer body of 65537 bytes exceeds 65536");
    // The refusal must come before anything is written.
    EXPECT_EQ(platform::readFile(path).value_or(""), program);
}

} // namespace
} // namespace velkor
