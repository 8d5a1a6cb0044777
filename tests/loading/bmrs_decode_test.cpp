// Decoding rows JSON into flow records, and the texts handed to the database.
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "loading/bmrs_catalogue.h"
#include "loading/db.h"
#include "loading/bmrs_decode.h"
#include "loading/rows_json_decoder.h"

namespace voltarine::loading {
namespace {

// values index of a field code in a decoded row (fields after ID).
std::size_t At(const FlowRecord& r, std::string_view name) {
  // Starts at 1 because the id field has no entry in values, which shifts the rest down by one: in
  // FREQ, TS is field 7 and so values[6].
  for (std::size_t i = 1; i < r.fields.size(); ++i) {
    if (r.fields[i].name == name) return i - 1;
  }
  // Marks the test as failed without leaving it, since a function that returns a value cannot use
  // a fatal assertion; the index returned is only there to go on with.
  ADD_FAILURE() << "no field " << name;
  return 0;
}

// The keys "te" and "dP" reach TE and DP, while the "TE" nested inside "unknown" must not: only
// keys at the top level of a row name fields.
TEST(DecodeRows, FillsFieldsByExactThenCaseInsensitiveKeyAndIgnoresUnknownKeys) {
  const FlowRecord& mdp = *FindFlow("MDP");
  auto rows = DecodeRows(mdp, R"([{"flow":"MDP","messageId":"m-1","subject":"BMRS.MDP","te":"x","dP":"-7",
                                   "unknown":{"nested":[1,{"TE":"no"}]},"Other":3}])");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const auto& v = (*rows)[0].values;
  EXPECT_EQ(v[At(mdp, "MessageType")], "MDP");
  EXPECT_EQ(v[At(mdp, "MessageId")], "m-1");
  EXPECT_EQ(v[At(mdp, "Subject")], "BMRS.MDP");
  EXPECT_EQ(v[At(mdp, "TE")], "x");
  EXPECT_EQ(v[At(mdp, "DP")], "-7");
  // A metadata time that is absent comes out as empty text, unlike an absent PubTs, which becomes
  // the year 1 text.
  EXPECT_EQ(v[At(mdp, "CreatedAt")], "");
  EXPECT_EQ(v[At(mdp, "UpdatedAt")], "");
}

// In the first row "te" comes after "TE" and still wins, so an exact match has no precedence over
// a later one that differs in case.
TEST(DecodeRows, LaterDuplicateWinsInDocumentOrderWhateverTheCase) {
  const FlowRecord& mdp = *FindFlow("MDP");
  auto rows = DecodeRows(mdp, R"([{"TE":"1","te":"2"},{"te":"1","TE":"2"},{"TE":"1","te":"2","TE":"3"}])");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].values[At(mdp, "TE")], "2");
  EXPECT_EQ((*rows)[1].values[At(mdp, "TE")], "2");
  EXPECT_EQ((*rows)[2].values[At(mdp, "TE")], "3");
}

// An empty object and a null element each count as a row of zero values: empty text, "0" for
// numbers, year 1 for timestamps. For a number the string "null" does the same as a bare null.
TEST(DecodeRows, MissingFieldsAndNullsGiveZeroValuesNeverNull) {
  const FlowRecord& soso = *FindFlow("SOSO");
  auto rows = DecodeRows(soso, R"([{}, null, {"TT":null,"TQ":null,"PT":"null","ST":"\u00e9\n\"q\""}])");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.values[At(soso, "TT")], "");
    EXPECT_EQ(row.values[At(soso, "TQ")], "0");
    EXPECT_EQ(row.values[At(soso, "PT")], "0");
    EXPECT_EQ(row.values[At(soso, "PubTs")], "0001-01-01 00:00:00 UTC");
  }
  EXPECT_EQ((*rows)[2].values[At(soso, "ST")], "\xc3\xa9\n\"q\"");
}

// A null body is a success without rows, whereas null inside the array makes a row, and an empty
// body is an error.
TEST(DecodeRows, NullBodyAndEmptyArrayGiveNoRows) {
  for (const char* body : {"null", "[]", " [ ] ", "\nnull\n"}) {
    auto rows = DecodeRows(*FindFlow("FREQ"), body);
    ASSERT_TRUE(rows) << body << ": " << rows.error().text();
    EXPECT_TRUE(rows->empty()) << body;
  }
}

// Integers span exactly 64 signed bits: 9223372036854775807 passes and one more fails. Decimals
// are rewritten in plain notation, so "49.980" loses its last zero and "1e21" becomes a 1 with 21
// zeros, while "1e400" is beyond a double and fails.
TEST(DecodeRows, NumbersComeOnlyAsStringsOfTheFieldsKind) {
  const FlowRecord& mdp = *FindFlow("MDP");  // DP: integer
  const FlowRecord& mdv = *FindFlow("MDV");  // DV: decimal
  struct Case {
    const FlowRecord* flow;
    const char* value;
    const char* want;  // nullptr: a decoding error
  } cases[] = {
      {&mdp, R"("42")", "42"},
      {&mdp, R"("-0042")", "-42"},
      {&mdp, R"("9223372036854775807")", "9223372036854775807"},
      {&mdp, R"("-9223372036854775808")", "-9223372036854775808"},
      {&mdp, R"("9223372036854775808")", nullptr},
      {&mdp, R"("1.5")", nullptr},
      {&mdp, R"("1e3")", nullptr},
      {&mdp, R"("+1")", nullptr},
      {&mdp, R"(" 1")", nullptr},
      {&mdp, R"("1 ")", nullptr},
      {&mdp, R"("")", nullptr},
      {&mdp, R"("-")", nullptr},
      {&mdp, R"("abc")", nullptr},
      {&mdp, R"(42)", nullptr},
      {&mdp, R"(true)", nullptr},
      {&mdp, R"({"a":"1"})", nullptr},
      {&mdp, R"(["1"])", nullptr},
      {&mdp, R"(null)", "0"},
      {&mdp, R"("null")", "0"},
      {&mdv, R"("49.980")", "49.98"},
      {&mdv, R"("-0.5")", "-0.5"},
      {&mdv, R"("1e21")", "1000000000000000000000"},
      {&mdv, R"("1.5E-7")", "0.00000015"},
      {&mdv, R"("0.1")", "0.1"},
      {&mdv, R"("7")", "7"},
      {&mdv, R"("1e400")", nullptr},
      {&mdv, R"("NaN")", nullptr},
      {&mdv, R"("-Inf")", nullptr},
      {&mdv, R"("0x10")", nullptr},
      {&mdv, R"(".5")", nullptr},
      {&mdv, R"("1e")", nullptr},
      {&mdv, R"(49.98)", nullptr},
      {&mdv, R"("")", nullptr},
  };
  for (const Case& c : cases) {
    const std::string code = c.flow->name == "MDP" ? "DP" : "DV";
    // The value goes in as raw JSON with its own quotes, which is how the table tells the string
    // "42", accepted, from the number 42, refused.
    const std::string body = "[{\"" + code + "\":" + c.value + "}]";
    auto rows = DecodeRows(*c.flow, body);
    if (!c.want) {
      EXPECT_FALSE(rows) << body;
      continue;
    }
    ASSERT_TRUE(rows) << body << ": " << rows.error().text();
    EXPECT_EQ((*rows)[0].values[At(*c.flow, code)], c.want) << body;
  }
}

// Numbers and booleans are not turned into text. The escaped zero character is refused as well: a
// PostgreSQL text value cannot hold it.
TEST(DecodeRows, RejectsValuesATextFieldCannotTake) {
  const FlowRecord& mdp = *FindFlow("MDP");
  for (const char* body : {R"([{"TE":1}])", R"([{"TE":false}])", R"([{"TE":{}}])", R"([{"TE":[]}])",
                           R"([{"subject":["a"]}])", R"([{"TE":"a\u0000b"}])"}) {
    EXPECT_FALSE(DecodeRows(mdp, body)) << body;
  }
}

// The list covers other top-level types, elements that are neither object nor null, an unclosed
// array, text after the end, a trailing comma and a byte that is not valid UTF-8.
TEST(DecodeRows, RejectsBodiesThatAreNotAnArrayOfObjects) {
  for (const char* body : {"", "{}", "\"[]\"", "1", "[1]", "[\"row\"]", "[[]]", "[{}", "[{}]x",
                           "[{\"TE\":\"a\"},]", "[{\"TE\":\"\xff\"}]"}) {
    auto rows = DecodeRows(*FindFlow("MDP"), body);
    EXPECT_FALSE(rows) << body;
  }
}

// The time is converted to UTC and its fraction padded to six digits: 15:30:00.25+01:00 becomes
// 14:30:00.250000+00. The year 1 time gives empty text, as an absent one does. ID has no place in
// values but is still checked: 5 passes, while "5" and -1 fail the decoding.
TEST(DecodeRows, MetadataTimesAreRfc3339AndIdIsNeverWritten) {
  const FlowRecord& mdp = *FindFlow("MDP");
  auto rows = DecodeRows(mdp, R"([{"ID":5,"CreatedAt":"2021-06-15T15:30:00.25+01:00",
                                   "UpdatedAt":"0001-01-01T00:00:00Z"}])");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ((*rows)[0].values[At(mdp, "CreatedAt")], "2021-06-15 14:30:00.250000+00");
  EXPECT_EQ((*rows)[0].values[At(mdp, "UpdatedAt")], "");
  EXPECT_FALSE(DecodeRows(mdp, R"([{"ID":"5"}])"));
  EXPECT_FALSE(DecodeRows(mdp, R"([{"ID":-1}])"));
  EXPECT_FALSE(DecodeRows(mdp, R"([{"CreatedAt":"2021-06-15 14:30:00"}])"));
}

// The values include the smallest and largest positive doubles, whose plain text runs to hundreds
// of digits.
TEST(FormatDecimal, IsTheShortestPlainTextThatReadsBack) {
  const double values[] = {49.98, 0.1, 1e21, 1e-7, -0.5, 123456789.125, 5e-324,
                           std::numeric_limits<double>::max(), 0.30000000000000004, 100};
  for (double v : values) {
    const std::string s = FormatDecimal(v);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    // Exact equality on purpose: the text must give back the same double, not one close to it.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  // Reading back alone would also accept needless digits; these pin the short form. The last value
  // really needs all 17 digits, since 0.3 is a different double.
  EXPECT_EQ(FormatDecimal(49.98), "49.98");
  EXPECT_EQ(FormatDecimal(1e-7), "0.0000001");
  EXPECT_EQ(FormatDecimal(100), "100");
  EXPECT_EQ(FormatDecimal(0.30000000000000004), "0.30000000000000004");
}

// Inside libpq's single quotes a quote and a backslash each take a backslash before them, so a's\s
// becomes a\'s\\s; spaces, "=" and double quotes stay as they are.
TEST(DbUrl, QuotesTheTextValuesAndNeverShowsTheMaskedPassword) {
  Config c;
  c.DbHost = "db host";
  c.DbUser = "o'neil";
  c.DbPassword = R"(p a's\s=w"d)";
  c.DbName = "voltarine";
  c.DbPort = 5432;
  c.DbSslMode = "verify-full";
  // The units differ: statement_timeout, lock_timeout and tcp_user_timeout are in milliseconds,
  // connect_timeout and the keepalive times in seconds. A silent peer is given up after 30 + 3 x
  // 10 = 60 s, the same as tcp_user_timeout.
  EXPECT_EQ(DbUrl(c), R"(host='db host' user='o\'neil' password='p a\'s\\s=w"d' dbname='voltarine' port=5432 )"
                      R"(sslmode='verify-full' options='-c TimeZone=Europe/London -c statement_timeout=120000 )"
                      R"(-c lock_timeout=60000' client_encoding=UTF8 connect_timeout=10 keepalives=1 )"
                      R"(keepalives_idle=30 keepalives_interval=10 keepalives_count=3 tcp_user_timeout=60000)");
  // The mask has a fixed length, so it does not tell how long the password is.
  const std::string masked = DbUrl(c, true);
  EXPECT_EQ(masked.find("p a"), std::string::npos);
  EXPECT_NE(masked.find("password=xxxxx "), std::string::npos);
}

// DbSslMode is not set here, which gives 'prefer'. With no password in the string there is nothing
// to mask, so both forms must be identical.
TEST(DbUrl, TlsIsPreferredAndLibpqFindsThePasswordWhenNoneWasGiven) {
  Config c;
  c.DbHost = "h";
  c.DbUser = "u";
  c.DbPassword = "";
  c.DbName = "d";
  c.DbPort = 5432;
  c.DbPasswordFromLibpq = true;
  // A password key, even an empty one, would keep libpq from PGPASSWORD.
  for (bool mask : {false, true}) {
    EXPECT_EQ(DbUrl(c, mask), "host='h' user='u' dbname='d' port=5432 sslmode='prefer' "
                              "options='-c TimeZone=Europe/London -c statement_timeout=120000 -c lock_timeout=60000' "
                              "client_encoding=UTF8 connect_timeout=10 keepalives=1 keepalives_idle=30 "
                              "keepalives_interval=10 keepalives_count=3 tcp_user_timeout=60000");
  }
}

}  // namespace
}  // namespace voltarine::loading
