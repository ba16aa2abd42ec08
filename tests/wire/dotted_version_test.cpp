#include "wire/dotted_version.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

TEST(DottedVersion, OnlyDottedNumbersAreVersions) {
    const struct {
        std::string text;
        bool version;
    } cases[] = {
        {"1", true},        {"1.0.1", true},     {"1.0.10", true},    {"0.0.0.1", true}, {"65535.0", true},
        {"", false},        {"1.", false},       {".1", false},       {"1..2", false},   {"1.0.0.0.0", false},
        {"v1.0", false},    {"1.0-beta", false}, {"1.01", false},     {"-1.0", false},   {"+1.0", false},
        {"65536", false},   {"1.0 ", false},     {" 1.0", false},     {"1,0", false},    {"99999999999", false},
        {std::string("1.0\0", 4), false},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDottedVersion(c.text).has_value(), c.version) << "\"" << c.text << "\"";
}

TEST(DottedVersion, ComparesPartByPartAsNumbers) {
    const struct {
        std::string lower;
        std::string higher;
    } ordered[] = {
        {"1.0.9", "1.0.10"}, {"1.0.1", "1.0.2"}, {"1.9", "1.10.0"}, {"1.0", "1.0.0.1"}, {"0.9.9.9", "1"}, {"2.0", "10.0"},
    };
    for (const auto& c : ordered) {
        EXPECT_LT(*parseDottedVersion(c.lower), *parseDottedVersion(c.higher)) << c.lower << " < " << c.higher;
    }
    EXPECT_EQ(*parseDottedVersion("1.0"), *parseDottedVersion("1.0.0.0"));
}

TEST(DottedVersion, HigherOrNotAndNoVersionIsAnError) {
    const struct {
        const char* offered;
        const char* running;
        bool higher;
    } cases[] = {
        {"1.0.2", "1.0.1", true},  {"1.0.10", "1.0.9", true}, {"2", "1.9.9.9", true},  {"1.1", "1.0.99", true},
        {"1.0.1", "1.0.1", false}, {"1.0", "1.0.0", false},   {"1.0.0", "1.0", false}, {"1.0.9", "1.0.10", false},
        {"0.9", "1.0", false},
    };
    for (const auto& c : cases) {
        const auto higher = isHigherVersion(c.offered, c.running);
        ASSERT_TRUE(higher) << c.offered << " " << c.running << ": " << higher.error().text();
        EXPECT_EQ(*higher, c.higher) << c.offered << " against " << c.running;
    }
    for (const char* text : {"", "1.0-rc1", "1.0.0\n", "01.0"}) {
        EXPECT_FALSE(isHigherVersion(text, "1.0")) << '"' << text << '"';
        EXPECT_FALSE(isHigherVersion("9.9", text)) << '"' << text << '"';
    }
}

} // namespace
} // namespace velkor
