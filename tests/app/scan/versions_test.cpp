#include "app/scan/versions.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(ParseVer, LeadingIntegersOnly) {
    const struct {
        const char* text;
        std::vector<std::int64_t> want;
    } cases[] = {
        {"31.0.15.5222", {31, 0, 15, 5222}},
        {" 1 . 2 .3 ", {1, 2, 3}},
        {"1.2a.3", {1}},
        {"—", {}},
        {"", {}},
        {"2023-05-15", {}},
        {"+1.-2", {1, -2}},
        {"1.+-2", {1}},
        {"9223372036854775807.1", {9223372036854775807, 1}},
        {"9223372036854775808.1", {}},
        {"1..2", {1}},
        {"1.2.", {1, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseVer(c.text), c.want) << c.text;
}

TEST(CompareVer, Table) {
    const struct {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"1.2", "1.2.0", 0},       {"2.0", "10.0", -1},     {"10.0", "2.0", 1},
        {"1.2a.3", "1.9", -1},     {"1.2a.3", "1", 0},      {"—", "5.0", 0},
        {"2023-05-15", "1.0", 0},  {"", "1.0", 0},          {"1.0.0.1", "1.0", 1},
        {"1.10", "1.2", 1},        {"-1", "0", -1},         {"32.0.15.6094", "31.0.15.5222", 1},
        {"99999999999999999999", "1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

} // namespace
} // namespace velkor
