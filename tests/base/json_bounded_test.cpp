/*
 * Exercises parsing under a cap on the number of JSON values, both into a value tree and straight
 * into a record. A container counts as one value on top of what it holds, and object keys are
 * free. Passing the cap gives an error of its own, told apart from syntax errors by identity.
 */
#include "base/json_bounded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::json {
namespace {

// Each document with its count of values: taken at exactly that bound, refused
// for passing it one below, and read as parse reads it.
TEST(ParseBounded, CountsEveryValueButKeys) {
    // In {"a":1,"b":[true,null,"x"]} the object, the 1, the array and its three elements make 6.
    const struct {
        std::string text;
        std::size_t values;
    } cases[] = {
        {"0", 1},
        {"[]", 1},
        {"[0,0,0]", 4},
        {R"({"a":1,"b":[true,null,"x"]})", 6},
        {R"({"hwids":["PCI\\VEN_1","",""]})", 5},
        {R"([[[[]]],{},{"k":{}}])", 7},
        {"[\"\xff\",\"\\ud800\"]", 3}, // invalid UTF-8 and a lone surrogate, replaced as parse does
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto taken = parseBounded(c.text, c.values);
        ASSERT_TRUE(taken) << taken.error().text();
        EXPECT_EQ(*taken, parse(c.text).value());
        const auto refused = parseBounded(c.text, c.values - 1);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(errTooManyValues)) << refused.error().text();
    }
}

TEST(ParseBounded, SyntaxErrorsAreNoCountOfValues) {
    for (const std::string text : {"", "[0,", "{\"a\"}", "[0] x"}) {
        const auto read = parseBounded(text, 100);
        ASSERT_FALSE(read) << text;
        EXPECT_FALSE(read.error().is(errTooManyValues)) << text;
        EXPECT_TRUE(read.error().text().starts_with("json: ")) << read.error().text();
    }
}

struct Ids {
    std::vector<std::string> hwids;
};
template <class F>
void fields(F& f, Ids& r) {
    f("hwids", r.hwids);
}

TEST(UnmarshalBounded, ReadsWithinTheBoundAndNothingPastIt) {
    Ids ids;
    // Object, array and two strings are exactly 4; the third string in the next document makes 5.
    ASSERT_TRUE(unmarshalBounded(R"({"HWIDS":["a","b"]})", ids, 4));
    EXPECT_EQ(ids.hwids, (std::vector<std::string>{"a", "b"}));
    // Filled beforehand, so that a partial write before the refusal would show.
    Ids untouched{{"kept"}};
    const auto refused = unmarshalBounded(R"({"hwids":["a","b","c"]})", untouched, 4);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(errTooManyValues));
    EXPECT_EQ(untouched.hwids, std::vector<std::string>{"kept"});
}

} // namespace
} // namespace velkor::json
