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
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.want) << c.bytes;
        EXPECT_EQ(base64Decode(c.want), std::string(c.bytes)) << c.want;
    }
}

TEST(Base64, DecodesEveryByteValueBack) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t size = 0; size <= 4; ++size) {
        const std::string piece = bytes.substr(0, bytes.size() - size);
        EXPECT_EQ(base64Decode(base64Encode(piece)), piece) << size;
    }
}

// Only the one text base64Encode writes for a value is taken.
TEST(Base64, RefusesEveryOtherText) {
    const char* cases[] = {
        "Zg",       // unpadded
        "Zg=",      // short of its padding
        "Zh==",     // bits set beyond the byte
        "Zm9=",     // the same for two bytes
        "Z===",     // padding where a digit is needed
        "====",     // padding alone
        "Zg==Zg==", // padding inside
        "Zm9\n",    // a line break
        "Zm 9",     // a space
        "Zm9-",     // the URL alphabet
        "Zm9\x80",  // a byte above 0x7F
    };
    for (const char* text : cases) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

} // namespace
} // namespace velkor
