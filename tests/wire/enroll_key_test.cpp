#include "wire/enroll_key.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

TEST(EnrollKey, OnlyTheFormTheServerMakes) {
    const std::string made = "0123456789abcdef0123456789abcdef01234567";
    const struct {
        std::string key;
        bool form;
    } cases[] = {
        {made, true},
        {"ffffffffffffffffffffffffffffffffffffffff", true},
        {"", false},
        {made.substr(1), false},
        {made + "8", false},
        {"0123456789ABCDEF0123456789abcdef01234567", false},
        {"0123456789abcdeg0123456789abcdef01234567", false},
        {" " + made, false},
        {made + "\n", false},
        {std::string("0123456789abcdef0123456789abcdef0123456") + '\0', false},
    };
    for (const auto& c : cases) EXPECT_EQ(isEnrollKeyForm(c.key), c.form) << "\"" << c.key << "\"";
}

} // namespace
} // namespace velkor
