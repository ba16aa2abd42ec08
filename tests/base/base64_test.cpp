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

} // namespace
} // namespace velkor
