#include "base/base64.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Base64, EncodesTheStandardVectorsAndEveryByte) {
    const struct {
        std::string_view bytes;
        const char* want;
    } cases[] = {
        // RFC 4648, section 10: every padding length.
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // The two characters beyond the letters and digits, and bytes above 0x7F.
        {"\xFB\xFF\xBF", "+/+/"},
        {std::string_view("\x00\x00", 2), "AAA="},
        {"-s -norestart", "LXMgLW5vcmVzdGFydA=="},
        {"התקנה", "15TXqten16DXlA=="},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Encode(c.bytes), c.want) << c.bytes;
}

TEST(Base64, DecodesWhatItEncodes) {
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    for (std::size_t length = 0; length <= every.size(); length += 37) {
        const auto bytes = every.substr(0, length) + every.substr(0, length % 3);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << length;
    }
}

TEST(Base64, RefusesEveryOtherText) {
    for (const std::string_view text : {"Zg", "Zg=", "Zm8", "Zg==Zg==", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                                        "Zm-v", "Zm_v", "=Zm9", "Zm=v"}) {
        EXPECT_FALSE(base64Decode(text).has_value()) << text;
    }
    EXPECT_EQ(base64Decode("Zm9vYg=="), "foob");
}

} // namespace
} // namespace velkor
