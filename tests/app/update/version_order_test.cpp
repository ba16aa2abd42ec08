#include "app/update/version_order.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(VersionOrder, HigherOrNot) {
    const struct {
        const char* offered;
        const char* running;
        bool higher;
    } cases[] = {
        {"1.0.2", "1.0.1", true},  {"1.0.10", "1.0.9", true}, {"2", "1.9.9.9", true}, {"1.1", "1.0.99", true},
        {"1.0.1", "1.0.1", false}, {"1.0", "1.0.0", false},   {"1.0.0", "1.0", false}, {"1.0.9", "1.0.10", false},
        {"0.9", "1.0", false},     {"01.0.2", "1.0.1", true}, {"999999999", "1", true},
    };
    for (const auto& c : cases) {
        const auto higher = isHigherVersion(c.offered, c.running);
        ASSERT_TRUE(higher) << c.offered << " " << c.running << ": " << higher.error().text();
        EXPECT_EQ(*higher, c.higher) << c.offered << " against " << c.running;
    }
}

TEST(VersionOrder, RefusesWhatIsNotDottedNumbers) {
    for (const char* text : {"", "1.", ".1", "1..2", "v1.0", "1.0-rc1", " 1.0", "1.0 ", "1.2.3.4.5", "1234567890", "1,0",
                             "+1", "-1", "1.0.0\n"}) {
        const auto parsed = parseDottedVersion(text);
        EXPECT_FALSE(parsed) << '"' << text << '"';
        EXPECT_FALSE(isHigherVersion(text, "1.0")) << '"' << text << '"';
        EXPECT_FALSE(isHigherVersion("9.9", text)) << '"' << text << '"';
    }
    EXPECT_EQ(parseDottedVersion("1.0.10").value_or(std::vector<std::uint32_t>{}), (std::vector<std::uint32_t>{1, 0, 10}));
}

} // namespace
} // namespace velkor
