#include "wire/release_signature_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

std::string everyByte() {
    std::string raw;
    for (int i = 0; i < 64; ++i) raw += static_cast<char>(i * 4 + 3);
    return raw;
}

TEST(ReleaseSignatureText, FileAndLineGiveTheSameBytes) {
    const std::string raw = everyByte();
    const std::string file = releaseSignatureFile(raw);
    ASSERT_EQ(file.size(), 89u);
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(file.find_first_of("\r\n "), 88u);
    EXPECT_EQ(parseReleaseSignature(file), raw);
    EXPECT_EQ(parseReleaseSignature(file.substr(0, 88)), raw);
}

TEST(ReleaseSignatureText, RefusesEveryOtherText) {
    const std::string line = releaseSignatureFile(everyByte()).substr(0, 88);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"two newlines", line + "\n\n"},
        {"a carriage return", line + "\r\n"},
        {"a space before", " " + line},
        {"a second line", line + "\n" + line},
        {"63 bytes", releaseSignatureFile(everyByte().substr(0, 63))},
        {"65 bytes", releaseSignatureFile(everyByte() + "x")},
        {"the URL alphabet", line.substr(0, 87) + "-"},
        {"unpadded", line.substr(0, 86)},
        {"bits beyond the last byte", line.substr(0, 85) + "B=="},
    };
    for (const auto& c : cases) EXPECT_FALSE(parseReleaseSignature(c.text)) << c.name;
}

} // namespace
} // namespace velkor
