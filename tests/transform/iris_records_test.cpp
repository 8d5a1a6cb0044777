// IRIS records: splitting a body into records (kept bytes, fields, kinds,
// refusals) and the exact bytes of the subscriber frame.
#include "transform/iris_records.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voltarine::transform {
namespace {

using namespace std::string_literals;

// A field as the tests write it: name, kind, text.
struct F {
  std::string name;
  // The kind is compared as well as the text, because texts can coincide: the string "21" and the
  // number 21 both have the text 21, and only the kind tells them apart.
  JsonKind kind;
  // What the text holds depends on the kind: a string's unescaped characters, a number's digits as
  // received, true or false for a boolean, the untouched bytes of an object or array, and nothing
  // for null.
  std::string text;
  bool operator==(const IrisField& f) const { return name == f.name && kind == f.kind && text == f.text; }
};

// Used only in failure messages. Each field prints as name(kind)=text with the kind as its enum
// number, so a mismatch shows the whole list at once.
std::string Describe(const std::vector<IrisField>& fields) {
  std::string out;
  for (const IrisField& f : fields) {
    out += std::string(f.name) + "(" + std::to_string(static_cast<int>(f.kind)) + ")=" + std::string(f.text) + " ";
  }
  return out;
}

// Copies the fields into a vector because the tests compare their number and reach them by index.
std::vector<IrisField> FieldsOf(const IrisRecord& record) {
  std::vector<IrisField> out;
  for (const IrisField f : record.fields()) out.push_back(f);
  return out;
}

struct GoodCase {
  // GoogleTest appends this to the test's name, so it must be unique within the table and made of
  // letters, digits and underscores only.
  const char* name;
  std::string body;
  std::vector<std::string> raws;    // each record's kept bytes
  std::vector<std::vector<F>> fields;  // each record's fields
};

class ParsesGood : public ::testing::TestWithParam<GoodCase> {};

// Each case lists its records twice, as kept bytes and as fields, and the two lists must be
// equally long: the loop runs over raws and uses the same index into fields without a check.
TEST_P(ParsesGood, KeepsRawBytesAndFieldsInOrder) {
  const GoodCase& c = GetParam();
  auto records = ParseIrisRecords(c.body);
  // An ASSERT ends the test here, so the dereferences below run only on a parsed result. The
  // streamed error text is evaluated only when the check fails, which is when there is an error to
  // ask for.
  ASSERT_TRUE(records) << records.error().text();
  // Has to stop the test on a mismatch, since the loop below indexes the parsed records by the
  // expected count.
  ASSERT_EQ(records->size(), c.raws.size());
  for (std::size_t i = 0; i < c.raws.size(); ++i) {
    EXPECT_EQ((*records)[i].raw, c.raws[i]) << "record " << i;
    const std::vector<IrisField> got = FieldsOf((*records)[i]);
    // Equal sizes make the index k valid on both sides of the comparison below. Dropping this
    // check would let a surplus parsed field read past the end of the expected list.
    ASSERT_EQ(got.size(), c.fields[i].size()) << Describe(got);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(c.fields[i][k] == got[k]) << Describe(got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ParsesGood,
    ::testing::Values(
        GoodCase{"EmptyArray", " [ ] ", {}, {}},
        GoodCase{"EmptyRecord", "[{}]", {"{}"}, {{}}},
        GoodCase{"TypicalRecord",
                 R"([{"dataset":"BOALF","settlementDate":"2024-06-01","settlementPeriodFrom":21,)"
                 R"("levelTo":-25,"deemedBoFlag":false,"soFlag":true,"note":null}])",
                 {R"({"dataset":"BOALF","settlementDate":"2024-06-01","settlementPeriodFrom":21,)"
                  R"("levelTo":-25,"deemedBoFlag":false,"soFlag":true,"note":null})"},
                 {{{"dataset", JsonKind::kString, "BOALF"},
                   {"settlementDate", JsonKind::kString, "2024-06-01"},
                   {"settlementPeriodFrom", JsonKind::kNumber, "21"},
                   {"levelTo", JsonKind::kNumber, "-25"},
                   {"deemedBoFlag", JsonKind::kBoolean, "false"},
                   {"soFlag", JsonKind::kBoolean, "true"},
                   {"note", JsonKind::kNull, ""}}}},
        GoodCase{"NumbersKeepTheirOwnText",
                 R"([{"a":1.50,"b":-0,"c":2E+3,"d":1e-7,"e":123456789012345678901234567890.000}])",
                 {R"({"a":1.50,"b":-0,"c":2E+3,"d":1e-7,"e":123456789012345678901234567890.000})"},
                 {{{"a", JsonKind::kNumber, "1.50"},
                   {"b", JsonKind::kNumber, "-0"},
                   {"c", JsonKind::kNumber, "2E+3"},
                   {"d", JsonKind::kNumber, "1e-7"},
                   {"e", JsonKind::kNumber, "123456789012345678901234567890.000"}}}},
        GoodCase{"NestedValuesKeepTheirRawBytes",
                 "[ {\"o\" : { \"z\" : [1, {\"y\":2}] , \"a\":\"\\u0041\" },\n\"l\":[ ]} ,{\"x\":[[]]} ]",
                 {"{\"o\" : { \"z\" : [1, {\"y\":2}] , \"a\":\"\\u0041\" },\n\"l\":[ ]}", R"({"x":[[]]})"},
                 {{{"o", JsonKind::kObject, R"({ "z" : [1, {"y":2}] , "a":"\u0041" })"},
                   {"l", JsonKind::kArray, "[ ]"}},
                  {{"x", JsonKind::kArray, "[[]]"}}}},
        GoodCase{"RepeatedKeyTakesLastValueAtFirstPosition",
                 R"([{"a":1,"b":2,"a":"x"}])",
                 {R"({"a":1,"b":2,"a":"x"})"},
                 {{{"a", JsonKind::kString, "x"}, {"b", JsonKind::kNumber, "2"}}}},
        GoodCase{"StringsAndNamesAreUnescaped",
                 R"([{"q\"\\\/\b\f\n\r\t":"\u00e9\u20ac\ud834\udd1e\u0000<"}])",
                 {R"({"q\"\\\/\b\f\n\r\t":"\u00e9\u20ac\ud834\udd1e\u0000<"})"},
                 {{{"q\"\\/\b\f\n\r\t", JsonKind::kString, "é€𝄞\0<"s}}}},
        GoodCase{"EscapedAndPlainTextsSideBySide",
                 R"([{"a\u0062":"x\ty","b":"plain","ab":"z","c":"\"q\"","d":{"e":"\n"}},{"ab":"\u0041"},{"x":1}])",
                 {R"({"a\u0062":"x\ty","b":"plain","ab":"z","c":"\"q\"","d":{"e":"\n"}})", R"({"ab":"\u0041"})",
                  R"({"x":1})"},
                 {{{"ab", JsonKind::kString, "z"},
                   {"b", JsonKind::kString, "plain"},
                   {"c", JsonKind::kString, "\"q\""},
                   {"d", JsonKind::kObject, R"({"e":"\n"})"}},
                  {{"ab", JsonKind::kString, "A"}},
                  {{"x", JsonKind::kNumber, "1"}}}},
        GoodCase{"Utf8PassesThrough", "[{\"é\":\"€𝄞\"}]", {"{\"é\":\"€𝄞\"}"},
                 {{{"é", JsonKind::kString, "€𝄞"}}}},
        GoodCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[{\"a\":true}]", {R"({"a":true})"},
                 {{{"a", JsonKind::kBoolean, "true"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends 102 members with 100 distinct names. The repeats of f5 and f70 must be folded into the
// places where those names first stood, so position i still holds the field named f followed by i.
TEST(ParseIrisRecords, ManyMembersStayInOrderWithRepeatsMerged) {
  // Past the size at which the field list is indexed.
  std::string body = "[{";
  // Every generated member ends in a comma, including the last, because the two repeats are
  // appended straight after the loop.
  for (int i = 0; i < 100; ++i) body += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  body += "\"f5\":\"last\",\"f70\":null}]";
  auto records = ParseIrisRecords(body);
  ASSERT_TRUE(records) << records.error().text();
  const std::vector<IrisField> fields = FieldsOf((*records)[0]);
  // A count of 102 would mean the repeats were appended as new fields. The check also guards the
  // fixed indexes used below.
  ASSERT_EQ(fields.size(), 100u);
  EXPECT_EQ(fields[99].name, "f99");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside F{...} would otherwise split the macro's argument.
  EXPECT_TRUE((F{"f5", JsonKind::kString, "last"} == fields[5]));
  // The repeat changes the kind as well as the text: the number 70 becomes a null, whose text is
  // empty.
  EXPECT_TRUE((F{"f70", JsonKind::kNull, ""} == fields[70]));
}

struct BadCase {
  const char* name;
  std::string body;
  std::string error;  // the error's exact text
};

class RefusesBad : public ::testing::TestWithParam<BadCase> {};

// The error text is compared in full, so a changed wording or a byte offset that is off by one
// fails here. Every malformed body must also carry the same kind, whether the fault lies in the
// JSON, the UTF-8 or the shape of the records.
TEST_P(RefusesBad, AsMessageContentSayingWhy) {
  auto records = ParseIrisRecords(GetParam().body);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().kind(), ErrorKind::kMessageContent);
  EXPECT_EQ(records.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RefusesBad,
    ::testing::Values(
        BadCase{"Empty", "", "the body is not a JSON array"},
        BadCase{"Object", R"({"a":1})", "the body is not a JSON array"},
        BadCase{"Scalar", "42", "the body is not a JSON array"},
        BadCase{"ElementNotObject", R"([{"a":1},{"b":2},3])", "record 3 is not a JSON object"},
        BadCase{"ElementArray", R"([[]])", "record 1 is not a JSON object"},
        BadCase{"ElementNull", R"([{}, null])", "record 2 is not a JSON object"},
        BadCase{"Truncated", R"([{"a":1)", "invalid JSON at byte 7: expected ',' or '}', found the end"},
        BadCase{"UnclosedArray", R"([{"a":1})", "invalid JSON at byte 8: expected ',' or ']', found the end"},
        BadCase{"TrailingComma", R"([{"a":1},])", "invalid JSON at byte 9: expected a value"},
        BadCase{"MissingColon", R"([{"a" 1}])", "invalid JSON at byte 6: expected ':'"},
        BadCase{"UnquotedName", R"([{a:1}])", "invalid JSON at byte 2: expected a string"},
        BadCase{"SingleQuotes", R"([{'a':1}])", "invalid JSON at byte 2: expected a string"},
        BadCase{"LeadingZero", R"([{"a":01}])", "invalid JSON at byte 7: expected ',' or '}'"},
        BadCase{"BareDot", R"([{"a":1.}])", "invalid JSON at byte 8: expected a digit after '.'"},
        BadCase{"PlusSign", R"([{"a":+1}])", "invalid JSON at byte 6: expected a value"},
        BadCase{"EmptyExponent", R"([{"a":1e}])", "invalid JSON at byte 8: expected a digit in the exponent"},
        BadCase{"NaN", R"([{"a":NaN}])", "invalid JSON at byte 6: expected a value"},
        BadCase{"MisspeltTrue", R"([{"a":tru}])", "invalid JSON at byte 6: expected a value"},
        BadCase{"ControlInString", "[{\"a\":\"x\ty\"}]", "invalid JSON at byte 8: control character in a string"},
        BadCase{"BadEscape", R"([{"a":"\x"}])", "invalid JSON at byte 8: invalid escape"},
        BadCase{"ShortUnicodeEscape", R"([{"a":"\u12"}])", "invalid JSON at byte 11: invalid \\u escape"},
        BadCase{"LoneHighSurrogate", R"([{"a":"\ud800x"}])", "invalid JSON at byte 13: lone surrogate escape"},
        BadCase{"LoneLowSurrogate", R"([{"a":"\udc00"}])", "invalid JSON at byte 13: lone surrogate escape"},
        BadCase{"NestedBadValue", R"([{"a":{"b":[1,]}}])", "invalid JSON at byte 14: expected a value"},
        BadCase{"UnterminatedString", R"([{"a":"abc)", "invalid JSON at byte 10: unterminated string"},
        BadCase{"DataAfterArray", R"([{}] x)", "invalid JSON at byte 5: unexpected data after the array"},
        BadCase{"TwoArrays", R"([][])", "invalid JSON at byte 2: unexpected data after the array"},
        BadCase{"InvalidUtf8InValue", "[{\"a\":\"x\xff\"}]", "invalid UTF-8 at byte 8"},
        BadCase{"InvalidUtf8InName", "[{\"\xc3\":1}]", "invalid UTF-8 at byte 3"},
        BadCase{"InvalidUtf8Nested", "[{\"a\":[\"\xed\xa0\x80\"]}]", "invalid UTF-8 at byte 8"},
        BadCase{"Overlong", "[{\"a\":\"\xc0\xaf\"}]", "invalid UTF-8 at byte 7"},
        BadCase{"ByteOrderMarkOnly", "\xEF\xBB\xBF", "the body is not a JSON array"},
        BadCase{"Latin1", "[{\"a\":\"caf\xe9\"}]", "invalid UTF-8 at byte 10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseIrisRecords, NestingIsBoundedButTheBoundItselfIsAllowed) {
  // The array is level 1 and a record level 2: kMaxJsonDepth - 2 nested
  // arrays inside a member reach the bound exactly.
  auto nested = [](std::size_t levels) {
    // For two levels this gives [{"a":[[]]}]. The first inner bracket is byte 6, the base of the
    // offset expected below.
    return "[{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}]";
  };
  // Reaching the bound exactly must pass. Together with the next call, which adds a single level,
  // this pins the limit from both sides.
  auto atBound = ParseIrisRecords(nested(kMaxJsonDepth - 2));
  ASSERT_TRUE(atBound) << atBound.error().text();
  auto beyond = ParseIrisRecords(nested(kMaxJsonDepth - 1));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), ErrorKind::kMessageContent);
  // The refusal names the first bracket that goes too deep. With a bound of 512 there are 511
  // inner brackets; the last is level 513 and sits at byte 6 + 510 = 516.
  EXPECT_EQ(beyond.error().text(), "JSON nesting deeper than 512 at byte " + std::to_string(6 + kMaxJsonDepth - 2));
  // A hostile depth is refused, not a stack overflow.
  EXPECT_FALSE(ParseIrisRecords(nested(1'000'000)));
}

// ---- The subscriber frame ----------------------------------------------

std::string Frame(std::string_view body, std::string_view dataset = "BOALF", std::string_view id = "m-1") {
  // Parses and encodes in one go, so the frame tests can start from body text. The checks are
  // EXPECTs because GoogleTest's ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  auto records = ParseIrisRecords(body);
  EXPECT_TRUE(records) << records.error().text();
  // Returns an empty string instead of dereferencing a failed result. The frames expected by the
  // callers are never empty, the shortest being [], so the caller's comparison fails too.
  if (!records) return {};
  auto frame = EncodeIrisPayload(*records, dataset, id);
  EXPECT_TRUE(frame) << frame.error().text();
  return frame ? *frame : std::string();
}

struct FrameCase {
  const char* name;
  std::string body;
  // The exact bytes expected, so member order, escapes and the absence of whitespace all count.
  std::string frame;
};

class EncodesFrame : public ::testing::TestWithParam<FrameCase> {};

// Leaves the dataset and id at their defaults, which is why every record in the expected frames
// carries the flow BOALF and the messageId m-1.
TEST_P(EncodesFrame, Exactly) { EXPECT_EQ(Frame(GetParam().body), GetParam().frame); }

INSTANTIATE_TEST_SUITE_P(
    Records, EncodesFrame,
    ::testing::Values(
        FrameCase{"NoRecords", "[]", "[]"},
        FrameCase{"EmptyRecordGetsFlowAndMessageId", "[{}]", R"([{"flow":"BOALF","messageId":"m-1"}])"},
        FrameCase{"MembersSortedByBytes",
                  R"([{"timeFrom":"2024-06-01T10:00:00Z","bmUnit":"T_DRAXX-1","B":1,"_":2,"é":3,"levelTo":-25}])",
                  R"([{"B":1,"_":2,"bmUnit":"T_DRAXX-1","flow":"BOALF","levelTo":-25,"messageId":"m-1",)"
                  R"("timeFrom":"2024-06-01T10:00:00Z","é":3}])"},
        FrameCase{"FlowAndMessageIdReplaceMembers", R"([{"messageId":"theirs","flow":"X","a":null}])",
                  R"([{"a":null,"flow":"BOALF","messageId":"m-1"}])"},
        FrameCase{"NumbersAndLiteralsAsReceived", R"([{"n":1.50E+3,"z":-0,"t":true,"f":false}])",
                  R"([{"f":false,"flow":"BOALF","messageId":"m-1","n":1.50E+3,"t":true,"z":-0}])"},
        FrameCase{"StringsEscapedAsRowsJson", R"([{"<k>":"a\"b\\c\/\n\u0001&\u2028\u00e9\u0000"}])",
                  R"([{"\u003ck\u003e":"a\"b\\c/\n\u0001\u0026\u2028é\u0000","flow":"BOALF","messageId":"m-1"}])"},
        FrameCase{"NestedSortedWithoutWhitespace",
                  "[{\"o\": { \"z\" : [ 1 , {\"y\":2, \"x\" : \"\\u003C\"} ], \"a\": {}, \"a\": [] },\"l\":[ ]}]",
                  R"([{"flow":"BOALF","l":[],"messageId":"m-1","o":{"a":[],"z":[1,{"x":"\u003c","y":2}]}}])"},
        FrameCase{"RepeatedTopLevelKeyLastValue", R"([{"a":1,"a":{"q":1}}])",
                  R"([{"a":{"q":1},"flow":"BOALF","messageId":"m-1"}])"},
        FrameCase{"SeveralRecords", R"([{"b":1},{"a":2}])",
                  R"([{"b":1,"flow":"BOALF","messageId":"m-1"},{"a":2,"flow":"BOALF","messageId":"m-1"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeIrisPayload, DatasetAndMessageIdAreEscapedStrings) {
  // The quote and the < in the dataset must be escaped like any record string. An empty id still
  // produces a messageId member with an empty string, so the member is not left out.
  EXPECT_EQ(Frame("[{}]", "A\"<", ""), R"([{"flow":"A\"\u003c","messageId":""}])");
}

// The parser would not produce such a record, so it is built directly. Nested values are read
// again while being encoded, to sort their members and drop whitespace, and this is where a bad
// one is noticed.
TEST(EncodeIrisPayload, RecordsMadeByHandWithBadNestedJsonAreRefused) {
  // The raw bytes are {} and do not mention o, yet the error expected below names that member: the
  // encoder works from the fields, not from the raw bytes.
  IrisRecord record{"{}", {IrisField{"o", JsonKind::kObject, "{\"a\":}"}}};
  auto frame = EncodeIrisPayload({record}, "BOALF", "m");
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), ErrorKind::kMessageContent);
  // The offset is relative to the member's own text, not to a body: in {"a":} the closing brace
  // stands at byte 5. The record number counts from 1.
  EXPECT_EQ(frame.error().text(), "record 1 member \"o\": invalid JSON at byte 5: expected a value");
}

TEST(EncodeIrisPayload, DeepestParsedNestingIsEncoded) {
  // The array and the record take two levels, so this is the deepest value that the parser
  // accepts. The encoder has to count levels the same way, or a record that parsed could not be
  // sent.
  const std::size_t levels = kMaxJsonDepth - 2;
  const std::string nested = std::string(levels, '[') + std::string(levels, ']');
  auto frame = Frame("[{\"a\":" + nested + "}]");
  // The nested brackets come back unchanged because they hold no whitespace and no members to
  // sort, and a sorts before flow and messageId.
  EXPECT_EQ(frame, "[{\"a\":" + nested + ",\"flow\":\"BOALF\",\"messageId\":\"m-1\"}]");
}

// Every form a body may come in: what is read (the form, each record's
// unwrapped bytes) or why it is refused.
struct BodyFormCase {
  const char* name;
  std::string body;
  std::optional<IrisBodyForm> form;  // unset: refused
  std::vector<std::string> raws;     // read: each record's bytes; refused: the error's text
};

class ReadsBodyForms : public ::testing::TestWithParam<BodyFormCase> {};

// One test serves both outcomes, chosen by whether the case names a form. Refused cases compare
// the error and return early, since there are no records to look at.
TEST_P(ReadsBodyForms, UnwrapsOnceAndKeepsTheRecordsUnescaped) {
  const BodyFormCase& c = GetParam();
  auto body = ReadIrisBody(c.body);
  if (!c.form) {
    // The message may read the form from body because it is evaluated only if the check fails,
    // which means that a body was read after all.
    ASSERT_FALSE(body) << IrisBodyFormName(body->form);
    EXPECT_EQ(body.error().kind(), ErrorKind::kMessageContent);
    // A refused case must list its error text as the only entry of raws. If the entry is
    // forgotten, at() throws and the test fails, where [] would read outside the vector.
    EXPECT_EQ(body.error().text(), c.raws.at(0));
    return;
  }
  ASSERT_TRUE(body) << body.error().text();
  // Compares the forms by name, so a failure shows readable names.
  EXPECT_EQ(IrisBodyFormName(body->form), IrisBodyFormName(*c.form));
  // Also covers the empty wrapped array, which must be read successfully and give no records. The
  // loop below relies on the sizes being equal.
  ASSERT_EQ(body->records.size(), c.raws.size());
  for (std::size_t i = 0; i < c.raws.size(); ++i) EXPECT_EQ(body->records[i].raw, c.raws[i]) << i;
}

// The wording tells which text an offset counts in. "the body's JSON string:" counts in the body
// as received, so the q of \q in InvalidEscape is byte 10. "in the body's JSON string:" counts in
// the unwrapped text: WrappedTruncated unwraps to [{"a":1, seven bytes, and is reported at 7. An
// escaped NUL does not end the unwrapped text; it is reported as an unexpected byte, at 8. Only
// one layer of string is removed, so DoublyWrapped is refused although records lie deeper inside.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadsBodyForms,
    ::testing::Values(
        BodyFormCase{"Array", R"([{"dataset":"FREQ","frequency":49.97}])", IrisBodyForm::kArray,
                     {R"({"dataset":"FREQ","frequency":49.97})"}},
        BodyFormCase{"StringWrappedArray", R"("[{\"dataset\":\"FREQ\",\"frequency\":49.97},{\"a\":[1,{}]}]")",
                     IrisBodyForm::kWrappedArray, {R"({"dataset":"FREQ","frequency":49.97})", R"({"a":[1,{}]})"}},
        BodyFormCase{"ByteOrderMarkThenWrapped", "\xEF\xBB\xBF \"[{\\\"a\\\":1}]\"\n", IrisBodyForm::kWrappedArray,
                     {R"({"a":1})"}},
        BodyFormCase{"ByteOrderMarkThenArray", "\xEF\xBB\xBF[{\"a\":1}]", IrisBodyForm::kArray, {R"({"a":1})"}},
        BodyFormCase{"SingleObject", R"( {"dataset":"TEMP","temperature":10.6} )", IrisBodyForm::kObject,
                     {R"({"dataset":"TEMP","temperature":10.6})"}},
        BodyFormCase{"StringWrappedObject", R"("{\"dataset\":\"TEMP\"}")", IrisBodyForm::kWrappedObject,
                     {R"({"dataset":"TEMP"})"}},
        BodyFormCase{"WrappedWithInnerWhitespace", R"(" \n[ {\"a\":1} ]\t")", IrisBodyForm::kWrappedArray,
                     {R"({"a":1})"}},
        // \u escapes decode once: the record holds the characters, its own
        // escaped quote stays an escape.
        BodyFormCase{"EscapedUnicode", R"("[{\"unit\":\"\u00e9\\u00e9\",\"q\":\"\\\"\"}]")",
                     IrisBodyForm::kWrappedArray, {"{\"unit\":\"\xC3\xA9\\u00e9\",\"q\":\"\\\"\"}"}},
        BodyFormCase{"EmptyWrappedArray", R"("[]")", IrisBodyForm::kWrappedArray, {}},
        BodyFormCase{"DoublyWrapped", R"("\"[{}]\"")", std::nullopt,
                     {"the body's JSON string holds another JSON string, not records"}},
        BodyFormCase{"InvalidEscape", R"("[{\"a\":\q}]")", std::nullopt,
                     {"the body's JSON string: invalid JSON at byte 10: invalid escape"}},
        BodyFormCase{"LoneSurrogateEscape", R"("\ud800")", std::nullopt,
                     {"the body's JSON string: invalid JSON at byte 7: lone surrogate escape"}},
        BodyFormCase{"EmptyString", R"("")", std::nullopt,
                     {"the body's JSON string holds neither a JSON array nor a JSON object"}},
        BodyFormCase{"WrappedNumber", R"("42")", std::nullopt,
                     {"the body's JSON string holds neither a JSON array nor a JSON object"}},
        BodyFormCase{"UnterminatedString", R"("[{}])", std::nullopt,
                     {"the body's JSON string: invalid JSON at byte 5: unterminated string"}},
        BodyFormCase{"DataAfterString", R"("[]" [])", std::nullopt,
                     {"the body's JSON string: invalid JSON at byte 5: unexpected data after the string"}},
        BodyFormCase{"WrappedBadRecord", R"("[{},3]")", std::nullopt,
                     {"in the body's JSON string: record 2 is not a JSON object"}},
        BodyFormCase{"WrappedTruncated", R"("[{\"a\":1")", std::nullopt,
                     {"in the body's JSON string: invalid JSON at byte 7: expected ',' or '}', found the end"}},
        BodyFormCase{"WrappedNulEscape", R"("[{\"a\":1}\u0000]")", std::nullopt,
                     {"in the body's JSON string: invalid JSON at byte 8: expected ',' or ']'"}},
        BodyFormCase{"ObjectWithTrailingData", R"({"a":1} {})", std::nullopt,
                     {"invalid JSON at byte 8: unexpected data after the record"}},
        BodyFormCase{"Empty", "", std::nullopt,
                     {"the body is not a JSON array, a JSON object or a JSON string holding either"}},
        BodyFormCase{"Scalar", "true", std::nullopt,
                     {"the body is not a JSON array, a JSON object or a JSON string holding either"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voltarine::transform
