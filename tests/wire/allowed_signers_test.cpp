#include "wire/allowed_signers.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(AllowedSigners, ThumbprintOrSubject) {
    const struct {
        std::string entry;
        bool thumbprint;
    } cases[] = {
        {"0123456789abcdef0123456789ABCDEF01234567", true},
        {"0123456789abcdef0123456789ABCDEF0123456", false},   // 39 digits
        {"0123456789abcdef0123456789ABCDEF012345678", false}, // 41
        {"0123456789abcdef0123456789ABCDEF0123456g", false},
        {"01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67", false},
        {"CN=Vendor Ltd, O=Vendor Ltd, C=IL", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isThumbprint(c.entry), c.thumbprint) << c.entry;
}

TEST(AllowedSigners, EntriesThatCouldNeverBeMeantAreRefused) {
    const struct {
        std::string entry;
        const char* error; // nullptr: accepted
    } cases[] = {
        {"CN=Vendor, O=Vendor & Sons <b>, C=IL", nullptr},
        {"CN=ספק בע\"מ, C=IL", nullptr},
        {std::string(1024, 'n'), nullptr},
        {"", "an allowed signer is empty"},
        {std::string(1025, 'n'), "an allowed signer is over 1024 bytes"},
        {"CN=\xFF", "an allowed signer is not UTF-8 text"},
        {"CN=a\nCN=b", "the allowed signer \"CN=aCN=b\" holds a control character"},
        {"CN=a\tb", "the allowed signer \"CN=ab\" holds a control character"},
        {std::string("CN=a\0b", 6), "the allowed signer \"CN=ab\" holds a control character"},
        {"CN=a\x7F", "the allowed signer \"CN=a\" holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.substr(0, 40));
        const auto checked = checkAllowedSigner(c.entry);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error().text();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().text(), c.error);
        }
    }
    EXPECT_TRUE(checkAllowedSigners({}));
    const auto second = checkAllowedSigners({"CN=fine", "", "CN=also"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "an allowed signer is empty");
}

} // namespace
} // namespace velkor
