// Entry point of every test program: a child run when the first argument selects
// one, GoogleTest otherwise.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/children.h"

#ifdef _WIN32
#include "base/text.h"

int wmain(int argc, wchar_t** argv) {
    const auto args = velkor::argsFromWide(argc, argv);
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
#endif
    if (int code = velkor::test::runSelectedChild(args); code >= 0) return code;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
