#include "platform/shell.h"

#include <gtest/gtest.h>

namespace velkor::platform {
namespace {

TEST(MessageBoxCall, AddsRightToLeftForegroundFlags) {
    for (std::uint32_t flags : {0x0u, 0x10u, 0x24u}) {
        EXPECT_EQ(detail::prepareMessageBox("t", "x", flags).flags, flags | 0x190000u);
    }
}

TEST(MessageBoxCall, TextsBecomeUtf16AndNulMeansNoString) {
    const auto call = detail::prepareMessageBox("ולקור דרייברים – התקנה", "להמשיך בהתקנה?", 0x24);
    EXPECT_EQ(call.title, u"ולקור דרייברים – התקנה");
    EXPECT_EQ(call.text, u"להמשיך בהתקנה?");
    const auto withNul = detail::prepareMessageBox(std::string("a\0b", 3), "body", 0);
    EXPECT_FALSE(withNul.title.has_value());
    EXPECT_EQ(withNul.text, u"body");
}

} // namespace
} // namespace velkor::platform
