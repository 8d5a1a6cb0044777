// Message parsing: realistic messages to their exact rows JSON, the
// precedence of shared fields, the headers, and documents of odd shapes.
#include "transform/bmrs_unmarshal.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "transform/rows_json.h"

namespace voltarine::transform {
namespace {

using namespace std::chrono;

// Both arguments are taken by value and moved into the new message, so a caller that passes an
// lvalue keeps its own copy. The result is shared and const: the parser gets the very object a
// test holds, which RealisticMessage uses to compare pointers.
std::shared_ptr<const bmrs::Message> MakeMessage(std::string body, bmrs::Headers headers) {
  auto m = std::make_shared<bmrs::Message>();
  m->body = std::move(body);
  m->headers = std::move(headers);
  return m;
}

// Binary mode keeps the file's bytes as they stand, line ends included. A file that cannot be
// opened raises no error here: nothing is copied into the stream and the result is an empty
// string, so a caller has to check for that itself.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VOLTARINE_TRANSFORM_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One fixture file with the headers to send and the exact JSON to expect. The type field also
// becomes the test's name suffix, so within the list it must be unique and hold only characters
// GoogleTest allows in a name.
struct FixtureCase {
  const char* file;
  const char* messageId;
  const char* type;
  const char* json;
};

class RealisticMessage : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(RealisticMessage, GivesExactRowsJson) {
  const FixtureCase& c = GetParam();
  std::string body = Fixture(c.file);
  // Stops on a missing or unreadable fixture and names the file. Without this the empty body would
  // go on to the parser and show up as an XML error instead.
  ASSERT_FALSE(body.empty()) << c.file;
  auto raw = MakeMessage(body, {{"message-id", c.messageId},
                                {"type", c.type},
                                {"timestamp", "1623767415123"},
                                {"ack", "ack-1"}});
  auto msg = UnmarshalElexonData(raw);
  ASSERT_TRUE(msg) << msg.error().text();
  // Compares the two shared pointers, not the contents: the result must refer to the same message
  // object it was given, and an equal copy would fail.
  EXPECT_EQ(msg->RawMessage, raw);
  EXPECT_EQ(msg->MessageID, c.messageId);
  EXPECT_EQ(msg->MessageType, c.type);
  // The timestamp header counts milliseconds and the creation time whole seconds: 1623767415123
  // becomes 1623767415, and the last 123 ms are dropped.
  EXPECT_EQ(msg->CreationTime, sys_seconds{seconds{1623767415}});
  auto json = EncodeRowsJson(msg->Body);
  ASSERT_TRUE(json);
  // The comparison is on the whole text, so key order, spacing and escaping are all part of what
  // is checked, not just the values.
  EXPECT_EQ(*json, c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, RealisticMessage,
    ::testing::Values(
        FixtureCase{"freq.xml", "ID:bmrs-freq-1", "FREQ",
                    R"([{"SF":"50.012","TS":"2021-06-15 14:30:00:GMT","flow":"FREQ",)"
                    R"("messageId":"ID:bmrs-freq-1","pubTs":"2021-06-15 14:30:15:GMT"}])"},
        FixtureCase{"boalf.xml", "ID:bmrs-boalf-7", "BOALF",
                    R"([{"AD":"F","NK":"87321","PF":"F","SO":"T","TA":"2021-06-15 14:29:00:GMT",)"
                    R"("TS":["2021-06-15 14:35:00:GMT","2021-06-15 15:00:00:GMT"],"VA":["600.000","645.000"],)"
                    R"("bmUnitID":"T_DRAXX-1","flow":"BOALF","messageId":"ID:bmrs-boalf-7",)"
                    R"("pubTs":"2021-06-15 14:31:02:GMT"},)"
                    R"({"AD":"T","NK":"87322","PF":"F","SO":"F","TA":"2021-06-15 14:30:00:GMT",)"
                    R"("TS":"2021-06-15 15:00:00:GMT","VA":"645.000",)"
                    R"("bmUnitID":"T_DRAXX-1","flow":"BOALF","messageId":"ID:bmrs-boalf-7",)"
                    R"("pubTs":"2021-06-15 14:31:02:GMT"},)"
                    R"({"AD":"","NK":"87323","PF":"T","SO":"F","TA":"2021-06-15 14:31:00:GMT",)"
                    R"("TS":"2021-06-15 15:30:00:GMT","VA":"-12.5 \u0026 more",)"
                    R"("bmUnitID":"T_DRAXX-1","flow":"BOALF","messageId":"ID:bmrs-boalf-7",)"
                    R"("pubTs":"2021-06-15 14:31:02:GMT"}])"},
        FixtureCase{"pn.xml", "ID:bmrs-pn-3", "PN",
                    R"([{"TS":"2021-06-15 14:30:00:GMT","VP":"10.0","bmUnitID":"E_ABC-1","flow":"PN",)"
                    R"("messageId":"ID:bmrs-pn-3","pubTs":"2021-06-15 14:00:05:GMT"},)"
                    R"({"TS":"2021-06-15 15:00:00:GMT","VP":"12.0","bmUnitID":"E_ABC-1","flow":"PN",)"
                    R"("messageId":"ID:bmrs-pn-3","pubTs":"2021-06-15 14:00:05:GMT"},)"
                    R"({"-SD":"2021-06-15","-SP":"29","-region":"north","TS":"2021-06-15 14:00:00:GMT",)"
                    R"("VP":{"#text":"20.5","-unit":"MW"},"bmUnitID":"E_DEF-2",)"
                    R"("contact":{"name":"Control room","phone":{"#text":"0100","-type":"desk"}},)"
                    R"("flow":"PN","messageId":"ID:bmrs-pn-3","pubTs":"2021-06-15 14:00:05:GMT"}])"}),
    [](const auto& info) { return std::string(info.param.type); });

// A msgGrp document around the given msg elements.
std::string Group(const std::string& msgs) {
  // The text is pasted in without escaping or checks, so a case can pass broken or empty content:
  // Group("") is a group with no msg at all. The fixed F and P are the values the expected rows
  // show as flow and pubTs.
  return "<msgGrp><flow>F</flow><pubTs>P</pubTs>" + msgs + "</msgGrp>";
}

// The xml field owns its text because many cases build it with Group, whose returned string is a
// temporary; a plain pointer into it would dangle by the time the test runs.
struct ShapeCase {
  const char* name;
  std::string xml;
  const char* json;
};

class DocumentShape : public ::testing::TestWithParam<ShapeCase> {};

// The message-id "m" is what the expected rows show as messageId. The timestamp header has to be
// there even though these cases do not check it, since a message without one is refused.
TEST_P(DocumentShape, GivesRows) {
  auto msg = UnmarshalElexonData(MakeMessage(GetParam().xml, {{"message-id", "m"}, {"timestamp", "0"}}));
  ASSERT_TRUE(msg) << msg.error().text();
  auto json = EncodeRowsJson(msg->Body);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, GetParam().json);
}

// Three sources can fill one key, and the expected rows fix their order: group metadata beats a
// msg child, which beats a row field. In MetadataWinsOverMsgChild flow is R in the row, X in the
// msg and F in the group, and F is kept. A msg's own children are repeated on its rows, so msgs
// with 2 and 3 rows give 5 rows in document order. A root other than msgGrp gives one row keyed by
// the root's name, with no metadata added.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentShape,
    ::testing::Values(
        ShapeCase{"OtherRoot", "<other><flow>F</flow><x>1</x></other>", R"([{"other":{"flow":"F","x":"1"}}])"},
        ShapeCase{"OtherRootText", "<other>t</other>", R"([{"other":"t"}])"},
        ShapeCase{"MsgWithoutRow", Group("<msg><a>1</a><b x='2'/></msg>"),
                  R"([{"a":"1","b":{"-x":"2"},"flow":"F","messageId":"m","pubTs":"P"}])"},
        ShapeCase{"MsgWithOnlyAttributes", Group("<msg k='v'/>"),
                  R"([{"-k":"v","flow":"F","messageId":"m","pubTs":"P"}])"},
        ShapeCase{"OneRowIsNotAList", Group("<msg><a>1</a><row><f>2</f></row></msg>"),
                  R"([{"a":"1","f":"2","flow":"F","messageId":"m","pubTs":"P"}])"},
        ShapeCase{"TwoMsgsTwoAndThreeRows",
                  Group("<msg><g>1</g><row><n>1</n></row><row><n>2</n></row></msg>"
                        "<msg><g>2</g><row><n>3</n></row><row><n>4</n></row><row><n>5</n></row></msg>"),
                  R"([{"flow":"F","g":"1","messageId":"m","n":"1","pubTs":"P"},)"
                  R"({"flow":"F","g":"1","messageId":"m","n":"2","pubTs":"P"},)"
                  R"({"flow":"F","g":"2","messageId":"m","n":"3","pubTs":"P"},)"
                  R"({"flow":"F","g":"2","messageId":"m","n":"4","pubTs":"P"},)"
                  R"({"flow":"F","g":"2","messageId":"m","n":"5","pubTs":"P"}])"},
        ShapeCase{"MsgChildWinsOverRowField", Group("<msg><a>msg</a><row><a>row</a><b>row</b></row></msg>"),
                  R"([{"a":"msg","b":"row","flow":"F","messageId":"m","pubTs":"P"}])"},
        ShapeCase{"MetadataWinsOverMsgChild",
                  Group("<msg><flow>X</flow><pubTs>Y</pubTs><messageId>Z</messageId><row><flow>R</flow></row></msg>"),
                  R"([{"flow":"F","messageId":"m","pubTs":"P"}])"},
        ShapeCase{"MetadataWinsWhenMsgHasNoRow", Group("<msg><flow>X</flow></msg>"),
                  R"([{"flow":"F","messageId":"m","pubTs":"P"}])"},
        ShapeCase{"RowAttributeAndFieldWithAttribute",
                  Group("<msg><row SD='2021-06-15'><VP unit='MW'>20</VP></row></msg>"),
                  R"([{"-SD":"2021-06-15","VP":{"#text":"20","-unit":"MW"},"flow":"F","messageId":"m","pubTs":"P"}])"},
        ShapeCase{"EmptyFieldAndStrippedText", Group("<msg><row><e/><s>\n\t  7 \r\n</s></row></msg>"),
                  R"([{"e":"","flow":"F","messageId":"m","pubTs":"P","s":"7"}])"},
        ShapeCase{"RepeatedFieldInRow", Group("<msg><row><v>1</v><v>2</v></row></msg>"),
                  R"([{"flow":"F","messageId":"m","pubTs":"P","v":["1","2"]}])"},
        ShapeCase{"MetadataTextStripped", "<msgGrp><flow>\n FREQ \n</flow><pubTs> P </pubTs><msg><a/></msg></msgGrp>",
                  R"([{"a":"","flow":"FREQ","messageId":"m","pubTs":"P"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fragment is only a part of the expected error text, enough to tell which check refused the
// document without fixing the whole wording.
struct MalformedCase {
  const char* name;
  std::string xml;
  const char* fragment;
};

class MalformedDocument : public ::testing::TestWithParam<MalformedCase> {};

// The timestamp header is valid here, so a failure can only come from the document. The fragment
// check then makes sure it failed for the intended reason and not at some earlier step.
TEST_P(MalformedDocument, IsAParseFailure) {
  auto msg = UnmarshalElexonData(MakeMessage(GetParam().xml, {{"timestamp", "1000"}}));
  ASSERT_FALSE(msg);
  EXPECT_NE(msg.error().text().find(GetParam().fragment), std::string::npos) << msg.error().text();
}

// An element with neither attributes nor children counts as text even when it is empty, so
// <msgGrp/>, <msg/> and <row/> fail just as "hello" does. One bad entry spoils the whole message:
// in MsgListWithText the first msg is well formed, yet the call returns an error and no rows. The
// same holds for a list of rows with one empty row in it.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MalformedDocument,
    ::testing::Values(
        MalformedCase{"NotWellFormed", "<msgGrp><flow>F</flow>", "XML syntax error"},
        MalformedCase{"EmptyBody", "", "XML syntax error"},
        MalformedCase{"WrongEncoding", "<?xml version='1.0' encoding='ISO-8859-1'?><msgGrp/>", "encoding"},
        MalformedCase{"MsgGrpEmpty", "<msgGrp/>", "msgGrp is text"},
        MalformedCase{"MsgGrpText", "<msgGrp>hello</msgGrp>", "msgGrp is text"},
        MalformedCase{"FlowMissing", "<msgGrp><pubTs>P</pubTs><msg><a/></msg></msgGrp>", "no flow"},
        MalformedCase{"PubTsMissing", "<msgGrp><flow>F</flow><msg><a/></msg></msgGrp>", "no pubTs"},
        MalformedCase{"FlowWithAttribute", "<msgGrp><flow x='1'>F</flow><pubTs>P</pubTs><msg><a/></msg></msgGrp>",
                      "flow is an element"},
        MalformedCase{"PubTsWithChild", "<msgGrp><flow>F</flow><pubTs><t/></pubTs><msg><a/></msg></msgGrp>",
                      "pubTs is an element"},
        MalformedCase{"FlowRepeated", "<msgGrp><flow>F</flow><flow>G</flow><pubTs>P</pubTs><msg><a/></msg></msgGrp>",
                      "flow is a repeated element"},
        MalformedCase{"MsgMissing", Group(""), "no msg"},
        MalformedCase{"MsgText", Group("<msg>text</msg>"), "msg is text"},
        MalformedCase{"MsgEmpty", Group("<msg/>"), "msg is text"},
        MalformedCase{"MsgListWithText", Group("<msg><row><a/></row></msg><msg>t</msg>"), "msg is text"},
        MalformedCase{"RowText", Group("<msg><row>text</row></msg>"), "row is text"},
        MalformedCase{"RowEmpty", Group("<msg><row/></msg>"), "row is text"},
        MalformedCase{"RowListWithText", Group("<msg><row><a>1</a></row><row/></msg>"), "row is text"}),
    [](const auto& info) { return std::string(info.param.name); });

// The last three fields are compared only when ok is true; the refused cases fill them with 0 and
// empty strings as placeholders.
struct HeaderCase {
  const char* name;
  bmrs::Headers headers;
  bool ok;
  std::int64_t seconds;
  const char* messageId;
  const char* type;
};

// This fixture is a different thing from bmrs::Headers, the header list that a case carries, so
// that type has to be written with its namespace here.
class Headers : public ::testing::TestWithParam<HeaderCase> {};

// The document is a fixed valid one with a single row, so the outcome depends on the headers
// alone.
TEST_P(Headers, GiveIdentityAndCreationTime) {
  const HeaderCase& c = GetParam();
  auto msg = UnmarshalElexonData(MakeMessage(Group("<msg><row><a>1</a></row></msg>"), c.headers));
  // The error text is read only when there is no value, because a result that succeeded has no
  // error to ask for.
  ASSERT_EQ(msg.has_value(), c.ok) << (msg ? "" : msg.error().text());
  // A refused message ends the test here: the checks below read the value, which does not exist in
  // that case.
  if (!c.ok) {
    EXPECT_NE(msg.error().text().find("timestamp"), std::string::npos) << msg.error().text();
    return;
  }
  EXPECT_EQ(msg->CreationTime.time_since_epoch().count(), c.seconds);
  EXPECT_EQ(msg->MessageID, c.messageId);
  EXPECT_EQ(msg->MessageType, c.type);
  ASSERT_EQ(msg->Body.size(), 1u);
  // The pointer is kept after the visit has ended, so the value handed to the visitor must live in
  // msg->Body and not be a temporary of the loop.
  const Value* messageId = nullptr;
  ForEachField(msg->Body[0], [&](std::string_view key, const Value& value, bool) {
    if (key == "messageId") messageId = &value;
    return true;
  });
  // Must come before the next line, which would follow a null pointer if the row had no messageId
  // field.
  ASSERT_NE(messageId, nullptr);
  // A message without a message-id header still has the field in its row, with empty text, as the
  // cases with only a timestamp expect.
  EXPECT_EQ(*messageId->AsText(), c.messageId);
}

// Milliseconds are divided by 1000 and cut toward zero, so -1999 gives -1 and not -2, and -999
// gives 0. The full signed 64-bit range is accepted and one step past either end is refused. A
// single leading plus or minus is allowed; spaces, exponents and fractions are not. In
// FirstOccurrenceWins the later timestamp "x" would be refused if it were read, so success with 7
// shows that 7000 was taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, Headers,
    ::testing::Values(
        HeaderCase{"Positive999", {{"timestamp", "999"}}, true, 0, "", ""},
        HeaderCase{"Negative999", {{"timestamp", "-999"}}, true, 0, "", ""},
        HeaderCase{"NegativeTruncatesTowardZero", {{"timestamp", "-1999"}}, true, -1, "", ""},
        HeaderCase{"PlusSign", {{"timestamp", "+1623767415999"}}, true, 1623767415, "", ""},
        HeaderCase{"Max", {{"timestamp", "9223372036854775807"}}, true, 9223372036854775, "", ""},
        HeaderCase{"Min", {{"timestamp", "-9223372036854775808"}}, true, -9223372036854775, "", ""},
        HeaderCase{"AboveMax", {{"timestamp", "9223372036854775808"}}, false, 0, "", ""},
        HeaderCase{"BelowMin", {{"timestamp", "-9223372036854775809"}}, false, 0, "", ""},
        HeaderCase{"Missing", {{"message-id", "x"}}, false, 0, "", ""},
        HeaderCase{"Empty", {{"timestamp", ""}}, false, 0, "", ""},
        HeaderCase{"SignOnly", {{"timestamp", "-"}}, false, 0, "", ""},
        HeaderCase{"DoubleSign", {{"timestamp", "+-5"}}, false, 0, "", ""},
        HeaderCase{"Spaces", {{"timestamp", " 1000"}}, false, 0, "", ""},
        HeaderCase{"Exponent", {{"timestamp", "1e3"}}, false, 0, "", ""},
        HeaderCase{"Fraction", {{"timestamp", "1000.5"}}, false, 0, "", ""},
        HeaderCase{"IdentityHeaders", {{"message-id", "abc"}, {"type", "FREQ"}, {"timestamp", "5000"}}, true, 5,
                   "abc", "FREQ"},
        HeaderCase{"FirstOccurrenceWins",
                   {{"timestamp", "7000"},
                    {"message-id", "first"},
                    {"type", "BOALF"},
                    {"timestamp", "x"},
                    {"message-id", "second"},
                    {"type", "FREQ"},
                    {"Message-Id", "case"}},
                   true, 7, "first", "BOALF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both inputs are bad: the root element is never closed and there is no timestamp header. The
// body's error is the one that has to be reported, which fixes the order of precedence between the
// two failures.
TEST(UnmarshalElexonData, XmlErrorWinsOverHeaderError) {
  auto msg = UnmarshalElexonData(MakeMessage("<msgGrp>", {}));
  ASSERT_FALSE(msg);
  EXPECT_NE(msg.error().text().find("XML syntax error"), std::string::npos) << msg.error().text();
}

// Each key shows one outcome: "a" is in both maps and takes the source's value, "b" is added
// although its value is an empty map, "keep" is only in the target and stays, and "row" is
// excluded and must not appear.
TEST(CopyMapToMap, ReplacesAndSkipsExcluded) {
  Map dst{{"a", Value{std::string("old")}}, {"keep", Value{std::string("k")}}};
  Map src{{"a", Value{std::string("new")}}, {"row", Value{std::string("r")}}, {"b", Value{Map{}}}};
  CopyMapToMap(dst, src, {"row"});
  EXPECT_EQ(dst, (Map{{"a", Value{std::string("new")}}, {"b", Value{Map{}}}, {"keep", Value{std::string("k")}}}));
}

}  // namespace
}  // namespace voltarine::transform
