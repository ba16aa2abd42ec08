/*
 * Checks the quoting of single arguments against a shared case table and their joining into a
 * command line, where an empty argument has to appear as "" to survive.
 */
#include "base/winargs.h"

#include <gtest/gtest.h>

#include "support/arg_cases.h"

namespace velkor {
namespace {

TEST(WindowsQuoting, EachCaseHasItsQuotedForm) {
    for (const auto& c : test::argCases()) {
        EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.name;
    }
}

TEST(WindowsQuoting, JoinSeparatesWithSingleSpaces) {
    EXPECT_EQ(joinWindowsArgs({}), "");
    EXPECT_EQ(joinWindowsArgs({"/Run", "/TN", "VelkorDrivers Agent", ""}), R"(/Run /TN "VelkorDrivers Agent" "")");
}

} // namespace
} // namespace velkor
