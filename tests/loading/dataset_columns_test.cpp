// The dataset tables' column rules: names, the type rule, what fits, and
// what jsonb cannot hold.
#include "loading/dataset_columns.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "loading/dataset_value_cases.h"

namespace voltarine::loading {
namespace {

using transform::IrisField;
using testing::Bool;
using testing::FitCase;
using testing::Num;
using testing::Obj;
using testing::Str;

// ---- Names ------------------------------------------------------------------

struct NameCase {
  // Ends up in the gtest test name, so it must be unique within its suite and made of letters,
  // digits or underscores.
  const char* name;
  // A std::string and not a char pointer, because one case has a NUL inside the name.
  std::string field;
  std::string column;
};

class ColumnName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ColumnName, FollowsTheRule) { EXPECT_EQ(ColumnNameFor(GetParam().field), GetParam().column); }

// 63 bytes is the longest identifier PostgreSQL keeps whole in a standard build.
const std::string k63(63, 'a');

// A name that is empty, equals a fixed column or already ends in _field gets _field appended;
// other names that fit stay as they are, including case, so ID is kept while id is renamed.
// LongestRenamed has 51 + 6 = 57 bytes and reaches exactly 63. A name that is too long or holds a
// NUL becomes at most 40 leading bytes, 16 hash digits and _field: 40 + 1 + 16 + 6 = 63. With a
// NUL, the readable part ends before it.
INSTANTIATE_TEST_SUITE_P(
    Names, ColumnName,
    ::testing::Values(
        NameCase{"Plain", "settlementDate", "settlementDate"}, NameCase{"UpperCaseId", "ID", "ID"},
        NameCase{"Quotes", "a\"b'c", "a\"b'c"}, NameCase{"Spaces", " x y ", " x y "},
        NameCase{"Longest", k63, k63}, NameCase{"Id", "id", "id_field"},
        NameCase{"ReceivedAt", "received_at", "received_at_field"},
        NameCase{"MessageId", "message_id", "message_id_field"},
        NameCase{"SourceFile", "source_file", "source_file_field"}, NameCase{"Record", "record", "record_field"},
        NameCase{"Empty", "", "_field"}, NameCase{"EndsInSuffix", "x_field", "x_field_field"},
        NameCase{"SuffixAlone", "_field", "_field_field"},
        NameCase{"LongestRenamed", std::string(51, 'a') + "_field", std::string(51, 'a') + "_field_field"},
        // Hashes from an independent SHA-256 (Python's hashlib).
        NameCase{"OneByteTooLong", std::string(64, 'a'), std::string(40, 'a') + "_ffe054fe7ae0cb6d_field"},
        NameCase{"HundredBytes", std::string(100, 'x'), std::string(40, 'x') + "_09ecb6ebc8bcefc7_field"},
        NameCase{"Nul", std::string("a\0b", 3), "a_59b271ae1bbcb1d3_field"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnNameFor, LongNamesAreCutOnACharacterBoundaryAndStayWithinTheLimit) {
  std::string name = "a";
  for (int i = 0; i < 40; ++i) name += "\u00e9";  // two bytes each: byte 40 is inside one
  const std::string column = ColumnNameFor(name);
  EXPECT_LE(column.size(), 63u);
  // The name is 81 bytes long. After the one-byte a, the twentieth two-byte letter covers bytes 40
  // and 41, so the cut falls back to 39 bytes.
  EXPECT_TRUE(column.starts_with(name.substr(0, 39) + "_")) << column;
  EXPECT_TRUE(column.ends_with("_field"));
  // 62 bytes: one below the limit, because half a character was given up.
  EXPECT_EQ(column.size(), 39u + 1 + 16 + 6);
}

TEST(ColumnNameFor, NoTwoFieldsShareAColumn) {
  // Names built to meet: a fixed column and its renamed form, suffixes,
  // long names alike in their first 40 bytes, NUL.
  const std::vector<std::string> fields = {
      "id", "id_field", "id_field_field", "", "_field", "record", "record_field", "x", "x_field",
      std::string(64, 'a'), std::string(65, 'a'), std::string(40, 'a') + "b" + std::string(30, 'c'),
      std::string("a\0", 2), std::string("a\0\0", 3), "a_", std::string(57, 'z'), std::string(58, 'z')};
  std::set<std::string> columns;
  // Appending _field even to names that already end in it keeps these apart: id becomes id_field,
  // so id_field has to become id_field_field. The names of 64 and 65 letters share their first 40
  // bytes, and the two with NULs share the readable "a"; only the hash separates them.
  for (const std::string& f : fields) {
    const std::string c = ColumnNameFor(f);
    EXPECT_LE(c.size(), 63u) << c;
    EXPECT_EQ(c.find('\0'), std::string::npos);
    // insert reports false in second when the column is already there, which here means that two
    // fields would write to one column.
    EXPECT_TRUE(columns.insert(c).second) << "two fields meet in column " << c;
    // A record's field must not take over one of the table's own columns either.
    for (std::string_view fixed : kFixedColumns) EXPECT_NE(c, fixed);
  }
}

// ---- The type rule -------------------------------------------------------------

struct TypeCase {
  const char* name;
  IrisField value;
  ColumnKind kind;
  // The type's full name in PostgreSQL, so "timestamp with time zone" and not timestamptz.
  const char* sql;
};

class TypeRule : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeRule, FirstValueFixesTheType) {
  const DatasetColumnType type = TypeForValue(GetParam().value);
  EXPECT_EQ(type.kind, GetParam().kind);
  EXPECT_EQ(type.sql, GetParam().sql);
}

// Strings are judged by shape alone, not by the calendar: 2024-02-30 still makes a date column,
// and whether a value fits is a separate question for FitValue. The shape is strict, though:
// seconds, an upper-case T and minutes in the offset are required, and ten fraction digits are too
// many. A number inside a string stays text.
INSTANTIATE_TEST_SUITE_P(
    Values, TypeRule,
    ::testing::Values(
        TypeCase{"Integer", Num("21"), ColumnKind::kNumeric, "numeric"},
        TypeCase{"Decimal", Num("-1.5e3"), ColumnKind::kNumeric, "numeric"},
        TypeCase{"True", Bool(true), ColumnKind::kBoolean, "boolean"},
        TypeCase{"False", Bool(false), ColumnKind::kBoolean, "boolean"},
        TypeCase{"Object", Obj("{}"), ColumnKind::kJsonb, "jsonb"},
        TypeCase{"Array", IrisField{"f", transform::JsonKind::kArray, "[1]"}, ColumnKind::kJsonb, "jsonb"},
        TypeCase{"InstantZ", Str("2024-06-01T10:00:00Z"), ColumnKind::kTimestamptz, "timestamp with time zone"},
        TypeCase{"InstantOffset", Str("2024-06-01T10:00:00.5+01:00"), ColumnKind::kTimestamptz,
                 "timestamp with time zone"},
        TypeCase{"InstantWithoutOffset", Str("2024-06-01T10:00:00"), ColumnKind::kTimestamptz,
                 "timestamp with time zone"},
        TypeCase{"InstantImpossibleButShaped", Str("2024-02-30T25:00:00Z"), ColumnKind::kTimestamptz,
                 "timestamp with time zone"},
        TypeCase{"Date", Str("2024-06-01"), ColumnKind::kDate, "date"},
        TypeCase{"DateImpossibleButShaped", Str("2024-02-30"), ColumnKind::kDate, "date"},
        TypeCase{"InstantWithoutSeconds", Str("2024-06-01T10:00Z"), ColumnKind::kText, "text"},
        TypeCase{"InstantWithSpace", Str("2024-06-01 10:00:00Z"), ColumnKind::kText, "text"},
        TypeCase{"InstantLowerCase", Str("2024-06-01t10:00:00z"), ColumnKind::kText, "text"},
        TypeCase{"InstantTenFractionDigits", Str("2024-06-01T10:00:00.1234567890Z"), ColumnKind::kText, "text"},
        TypeCase{"InstantShortOffset", Str("2024-06-01T10:00:00+01"), ColumnKind::kText, "text"},
        TypeCase{"DateWithSuffix", Str("2024-06-01x"), ColumnKind::kText, "text"},
        TypeCase{"ShortYear", Str("24-06-01"), ColumnKind::kText, "text"},
        TypeCase{"Unit", Str("T_DRAXX-1"), ColumnKind::kText, "text"},
        TypeCase{"IntegerString", Str("12"), ColumnKind::kText, "text"},
        TypeCase{"EmptyString", Str(""), ColumnKind::kText, "text"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What fits ----------------------------------------------------------------

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, ByTheColumnsRealType) {
  const FitCase& c = GetParam();
  const DatasetColumnType type = TypeFromCatalogue(c.oid, c.typmod, c.sql);
  // Filled beforehand to show that FitValue replaces the parameter and does not append to it.
  std::string param = "left over";
  const bool fits = FitValue(c.value, type, param);
  // A case without param is one whose value must not fit.
  EXPECT_EQ(fits, c.param.has_value());
  // EXPECT_EQ does not stop the test, so this keeps a case that failed above from dereferencing an
  // empty optional.
  if (fits && c.param) {
    EXPECT_EQ(param, *c.param);
  }
}

// The same cases are run against the server in dataset_tables_test.cpp, so a case changed for this
// test changes that one too.
INSTANTIATE_TEST_SUITE_P(Values, Fit, ::testing::ValuesIn(testing::FitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TypeFromCatalogue, ReadsLengthsAndPrecisions) {
  // PostgreSQL stores a varchar's length plus 4 in typmod: 14 stands for 10.
  const DatasetColumnType varchar = TypeFromCatalogue(1043, 14, "character varying(10)");
  EXPECT_EQ(varchar.kind, ColumnKind::kVarchar);
  EXPECT_EQ(varchar.length, 10);
  // A numeric's typmod is the precision in the upper 16 bits and the scale in the low ones, plus
  // 4: (12 << 16 | 3) + 4 = 786439.
  const DatasetColumnType numeric = TypeFromCatalogue(1700, ((12 << 16) | 3) + 4, "numeric(12,3)");
  EXPECT_EQ(numeric.kind, ColumnKind::kNumeric);
  EXPECT_EQ(numeric.precision, 12);
  EXPECT_EQ(numeric.scale, 3);
  // The scale is an 11-bit two's complement number. -2 is stored as 2046, and without extending
  // the sign it would be read back as 2046 decimals.
  EXPECT_EQ(TypeFromCatalogue(1700, ((4 << 16) | (-2 & 0x7FF)) + 4, "numeric(4,-2)").scale, -2);
  // A typmod of -1 means no declared limit, which is passed on as precision -1.
  EXPECT_EQ(TypeFromCatalogue(1700, -1, "numeric").precision, -1);
  // An unknown type id is no error; it becomes kOther.
  EXPECT_EQ(TypeFromCatalogue(99999, -1, "some_domain").kind, ColumnKind::kOther);
}

// ---- What jsonb cannot hold ------------------------------------------------------

struct JsonbCase {
  const char* name;
  std::string raw;
  bool storable;
};

class Jsonb : public ::testing::TestWithParam<JsonbCase> {};

TEST_P(Jsonb, RefusesWhatPostgresqlWould) {
  // The parser expects an array, so the single record is wrapped in brackets.
  auto records = transform::ParseIrisRecords("[" + GetParam().raw + "]");
  // Parsing must succeed for the refused cases as well, so that the refusal below comes from
  // CheckJsonbStorable and not from the parser.
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 1u);
  auto checked = CheckJsonbStorable(records->front());
  EXPECT_EQ(checked.has_value(), GetParam().storable);
  if (!checked) {
    EXPECT_EQ(checked.error().kind(), ErrorKind::kMessageContent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, Jsonb,
    ::testing::Values(JsonbCase{"Typical", R"({"a":"2024-06-01","b":-25,"c":[1.5e3,{"d":null}]})", true},
                      JsonbCase{"NulEscapeInValue", R"({"a":"x\u0000"})", false},
                      JsonbCase{"NulEscapeInName", R"({"\u0000":1})", false},
                      JsonbCase{"NulEscapeNested", R"({"a":[{"b":"\u0000"}]})", false},
                      JsonbCase{"EscapedBackslashBeforeU0000", R"({"a":"\\u0000"})", true},
                      JsonbCase{"OtherControlEscape", R"({"a":"\u0001"})", true},
                      JsonbCase{"NumberTooLarge", R"({"a":1e131072})", false},
                      JsonbCase{"NumberLargest", R"({"a":9e131071})", true},
                      JsonbCase{"NestedNumberTooSmall", R"({"a":[-1e-16384]})", false},
                      JsonbCase{"HugeExponent", R"({"a":0e99999999999999999999})", false},
                      JsonbCase{"ZeroManyPlaces", R"({"a":0e-16383})", true},
                      JsonbCase{"NumberInAString", R"({"a":"1e999999"})", true},
                      JsonbCase{"NumberInAName", R"({"1e999999":true})", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voltarine::loading
