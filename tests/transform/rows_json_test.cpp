// The rows JSON: exact bytes, since the queue, subscribers and the database
// loader all read them.
#include "transform/rows_json.h"

#include <string>

#include <gtest/gtest.h>

namespace voltarine::transform {
namespace {

using namespace std::string_literals;

// Pins the bytes EncodeRowsJson produces. A table of strings goes through one parameterized test,
// which wraps each input as the value of a single key so that the table holds just the JSON
// string. The other tests build whole rows for key order, nesting, key escaping, the empty array
// and the depth limit. Results are asserted to hold a value, or an error, before they are read.
Value Text(std::string s) { return Value{std::move(s)}; }

struct StringCase {
  const char* name;
  std::string in;
  std::string out;  // the JSON string, quotes included
};

class JsonString : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonString, IsEscaped) {
  auto json = EncodeRowsJson({Row{{"k", Text(GetParam().in)}}});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "[{\"k\":" + GetParam().out + "}]");
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, JsonString,
    ::testing::Values(
        StringCase{"Empty", "", R"("")"}, StringCase{"Plain", "50.012", R"("50.012")"},
        StringCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        StringCase{"ShortEscapes", "\n\r\t", R"("\n\r\t")"},
        StringCase{"OtherControls", "\b\f\x01\x1f"s + '\0', R"("\u0008\u000c\u0001\u001f\u0000")"},
        StringCase{"HtmlSafe", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        StringCase{"LineSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        StringCase{"DelIsKept", "\x7f", "\"\x7f\""},
        StringCase{"ValidUtf8Kept", "é€𝄞\uFFFD", "\"é€𝄞\uFFFD\""},
        StringCase{"InvalidByte", "a\xffz", R"("a\ufffdz")"},
        StringCase{"TruncatedSequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
        StringCase{"TruncatedBeforeAscii", "\xe2\x82z", R"("\ufffd\ufffdz")"},
        StringCase{"LoneContinuation", "\x80", R"("\ufffd")"},
        StringCase{"Overlong", "\xc0\x80", R"("\ufffd\ufffd")"},
        StringCase{"OverlongThreeByte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"AboveMaximum", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        StringCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeRowsJson, SortsKeysByBytesAndNestsMapsAndLists) {
  // Keys sort as unsigned bytes: # is 0x23, - 0x2D, B 0x42, _ 0x5F, a 0x61, and é starts with
  // 0xC3, so it comes last. Comparing signed chars would put é first.
  Row row{{"b", Text("1")},  {"a", Text("2")}, {"B", Text("3")},
          {"é", Text("4")},  {"_", Text("5")}, {"-SD", Text("6")},
          {"#text", Text("7")},
          {"n", Value{Map{{"z", Text("")}, {"y", Value{List{Text("p"), Value{Map{{"q", Text("r")}}}}}}}}}};
  auto json = EncodeRowsJson({row, Row{}});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"([{"#text":"7","-SD":"6","B":"3","_":"5","a":"2","b":"1","n":{"y":["p",{"q":"r"}],"z":""},)"
            R"("é":"4"},{}])");
}

TEST(EncodeRowsJson, EscapesKeysLikeValues) {
  auto json = EncodeRowsJson({Row{{"<k>\xff", Text("v")}}});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"([{"\u003ck\u003e\ufffd":"v"}])");
}

TEST(EncodeRowsJson, NoRowsIsAnEmptyArray) {
  auto json = EncodeRowsJson({});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "[]");
}

TEST(EncodeRowsJson, RefusesNestingBeyondTheLimit) {
  Value v = Text("x");
  // Five levels more than the limit, so the result does not hinge on whether the row counts as a
  // level.
  for (std::size_t i = 0; i < kMaxJsonDepth + 5; ++i) v = Value{List{std::move(v)}};
  auto json = EncodeRowsJson({Row{{"k", std::move(v)}}});
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().text().find("nested"), std::string::npos);
}

}  // namespace
}  // namespace voltarine::transform
