/*
 * Pins down the JSON layer in both directions. A record takes part through a free fields function
 * that names its members; writing follows that order, and reading uses the same list to match keys
 * and convert values. Text that does not parse leaves the record alone, whereas a value of the
 * wrong type is passed over while the rest is still read, and the first mismatch is returned.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

struct Inner {
    std::string Name;
    int Count = 0;
};
// Serves reading and writing alike, so a new member must be listed here or JSON will not carry it.
template <class F>
void fields(F& f, Inner& r) {
    f("name", r.Name);
    f("count", r.Count);
}

struct Sample {
    std::string Text;
    bool Flag = false;
    std::int64_t Big = 0;
    double Ratio = 0;
    std::vector<std::string> List;
    std::vector<Inner> Items;
    Inner One;
    std::string Optional;
    std::vector<std::string> Always;
};
template <class F>
void fields(F& f, Sample& r) {
    f("text", r.Text);
    f("flag", r.Flag);
    f("big", r.Big);
    f("ratio", r.Ratio);
    f("list", r.List);
    f("items", r.Items);
    f("one", r.One);
    // An empty Optional leaves no key at all and an empty Always is written as [], while List,
    // which has no option, becomes null.
    f("optional", r.Optional, json::omitEmpty);
    f("always", r.Always, json::emptyAsArray);
}

TEST(JsonWrite, CompactInMemberOrderWithEmptyListsAsNull) {
    Sample s;
    s.Text = "x";
    s.Items = {{"a", 1}};
    EXPECT_EQ(json::marshal(s), R"({"text":"x","flag":false,"big":0,"ratio":0,"list":null,)"
                                R"("items":[{"name":"a","count":1}],"one":{"name":"","count":0},"always":[]})");
}

TEST(JsonWrite, EscapesHtmlCharactersAndLineSeparators) {
    const json::Value v = {{"k", "<a href='x'>&amp;</a>\xE2\x80\xA8\xE2\x80\xA9\"\\\n"}};
    EXPECT_EQ(json::write(v), R"({"k":"\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e\u2028\u2029\"\\\n"})");
}

TEST(JsonWrite, EscapesEveryControlATerminalWouldObey) {
    const json::Value v = {{"k", "\x1B]0;t\x07\x1B[2J\r\x7F\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0\xC3\x9B"}};
    // C0 by the library, DEL and C1 by ours; U+00A0 and U+00DB are no controls.
    const std::string want = R"({"k":"\u001b]0;t\u0007\u001b[2J\r\u007f\u0080\u009b\u009f)" "\xC2\xA0\xC3\x9B\"}";
    EXPECT_EQ(json::write(v), want);
    EXPECT_EQ(json::parse(want)->at("k"), v.at("k"));
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
    const json::Value v = {{"k", "a\xFFz"}};
    EXPECT_EQ(json::write(v), "{\"k\":\"a\xEF\xBF\xBDz\"}");
}

TEST(JsonWrite, IndentedFormUsesTwoSpacesAndNoFinalLineFeed) {
    EXPECT_EQ(json::writeIndented(json::Value::object()), "{}");
    // b stays ahead of a: members keep the order of insertion and are not sorted.
    const json::Value v = {{"b", "1"}, {"a", json::Value::array({"x"})}};
    EXPECT_EQ(json::writeIndented(v), "{\n  \"b\": \"1\",\n  \"a\": [\n    \"x\"\n  ]\n}");
}

TEST(JsonRead, ExactKeyFirstThenCaseInsensitive) {
    Sample s;
    // The exact key wins although the folded one comes first in the text. FLAG has no exact rival
    // and is accepted, and Unknown is ignored without an error.
    ASSERT_TRUE(json::unmarshal(R"({"TEXT":"folded","text":"exact","FLAG":true,"Unknown":1})", s));
    EXPECT_EQ(s.Text, "exact");
    EXPECT_TRUE(s.Flag);
}

TEST(JsonRead, WrongTypesLeaveFieldsAndReportFirstMismatch) {
    Sample s;
    s.Ratio = 2.5;
    // Three more mismatches follow the one at text, in flag, in the list and in the count, yet the
    // error names the first. The members after it are still read.
    auto r = json::unmarshal(R"({"text":5,"flag":"yes","big":9007199254740993,"ratio":null,)"
                             R"("list":["a",7,"c"],"one":{"name":"n","count":"x"}})",
                             s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), R"(json: cannot unmarshal number into "text" of type string)");
    EXPECT_EQ(s.Text, "");
    EXPECT_FALSE(s.Flag);
    // This is 2^53 + 1, which a double cannot hold exactly, so the number must not pass through
    // one.
    EXPECT_EQ(s.Big, 9007199254740993);
    EXPECT_EQ(s.Ratio, 2.5) << "null leaves a scalar as it was";
    // The bad element keeps its place as an empty string, so later indexes do not shift.
    EXPECT_EQ(s.List, (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(s.One.Name, "n");
    EXPECT_EQ(s.One.Count, 0);
}

struct WithOptional {
    std::optional<int> N;
    std::optional<Inner> Sub;
};
template <class F>
void fields(F& f, WithOptional& r) {
    f("n", r.N, json::omitEmpty);
    f("sub", r.Sub, json::omitEmpty);
}

TEST(JsonRead, OptionalMembers) {
    WithOptional w;
    EXPECT_EQ(json::marshal(w), "{}");
    // A mismatch inside sub leaves the whole optional empty, whereas the plain member One above
    // kept the name it read beside a bad count.
    EXPECT_FALSE(json::unmarshal(R"({"n":"x","sub":{"count":"y"}})", w));
    EXPECT_FALSE(w.N.has_value()) << "a wrong type leaves the member as it was";
    EXPECT_FALSE(w.Sub.has_value());
    ASSERT_TRUE(json::unmarshal(R"({"n":4,"sub":{"name":"s"}})", w));
    EXPECT_EQ(w.N, 4);
    ASSERT_TRUE(w.Sub.has_value());
    EXPECT_EQ(w.Sub->Name, "s");
    EXPECT_EQ(json::marshal(w), R"({"n":4,"sub":{"name":"s","count":0}})");
    ASSERT_TRUE(json::unmarshal(R"({"n":null})", w));
    EXPECT_FALSE(w.N.has_value());
}

TEST(JsonRead, NullAndMissingLists) {
    Sample s;
    s.List = {"old"};
    ASSERT_TRUE(json::unmarshal(R"({"list":null})", s));
    EXPECT_TRUE(s.List.empty());
    // A missing key is not the same as null: the old list stays.
    s.List = {"kept"};
    ASSERT_TRUE(json::unmarshal(R"({})", s));
    EXPECT_EQ(s.List, std::vector<std::string>{"kept"});
}

TEST(JsonRead, IntegersOutOfRangeAreMismatches) {
    Inner i;
    // 2^32 would become 0 if cut to 32 bits, so it has to be refused. The lowest int, -2^31, still
    // fits.
    EXPECT_FALSE(json::unmarshal(R"({"count":4294967296})", i));
    EXPECT_FALSE(json::unmarshal(R"({"count":1.5})", i));
    EXPECT_TRUE(json::unmarshal(R"({"count":-2147483648})", i));
    EXPECT_EQ(i.Count, -2147483648);
}

TEST(JsonRead, SyntaxErrorsLeaveTheRecordUntouched) {
    for (const char* text : {"", "{", "[1,2", "{\"name\":\"a\"} x", "nul"}) {
        Inner i{"before", 3};
        auto r = json::unmarshal(text, i);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().text().starts_with("json: ")) << r.error().text();
        EXPECT_EQ(i.Name, "before");
    }
    Inner i;
    EXPECT_FALSE(json::unmarshal("[]", i)) << "an array is not a record";
}

TEST(JsonRead, InvalidUtf8InInputIsReplacedNotRejected) {
    Inner i;
    ASSERT_TRUE(json::unmarshal("{\"name\":\"a\xFFz\"}", i));
    EXPECT_EQ(i.Name, "a\xEF\xBF\xBDz");
}

TEST(JsonRead, LoneSurrogateEscapesAreReplacedNotRejected) {
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {R"({"name":"a\ud800z"})", "a\xEF\xBF\xBDz"},
        {R"({"name":"\udc00"})", "\xEF\xBF\xBD"},
        {R"({"name":"\ud83d\ude00!"})", "\xF0\x9F\x98\x80!"},
        {R"({"name":"\\ud800"})", "\\ud800"},
        {R"({"name":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},
    };
    for (const auto& c : cases) {
        Inner i;
        ASSERT_TRUE(json::unmarshal(c.text, i)) << c.text;
        EXPECT_EQ(i.Name, c.name) << c.text;
    }
}

TEST(JsonRoundTrip, RecordSurvivesWriteAndRead) {
    Sample s;
    s.Text = "ולקור <&>";
    s.Flag = true;
    s.Big = -42;
    s.Ratio = 12.5;
    s.List = {"a", "b"};
    s.Items = {{"x", 1}, {"y", 2}};
    s.One = {"one", 1};
    s.Optional = "o";
    Sample back;
    ASSERT_TRUE(json::unmarshal(json::marshal(s), back));
    // Comparing the written forms covers the listed members at once, nested records included.
    EXPECT_EQ(json::marshal(back), json::marshal(s));
    EXPECT_EQ(back.Text, s.Text);
    EXPECT_EQ(back.Items[1].Name, "y");
}

} // namespace
} // namespace velkor
