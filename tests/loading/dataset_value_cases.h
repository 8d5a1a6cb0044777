// Which JSON values fit which column types of the dataset tables: one table
// of cases, read by the unit test of the rules and by the test that asks
// PostgreSQL itself whether it takes what the rules let through.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "loading/dataset_columns.h"

namespace voltarine::loading::testing {

using transform::IrisField;
using transform::JsonKind;

// What PostgreSQL says of a value the rules keep out: it refuses it too, or
// it would take it but the rules keep it out on purpose.
enum class Server { kTakes, kRefuses, kPolicy };

// A row holds one JSON value, the column it is offered to and the expected outcome. The rows keep
// two answers apart, the rules' own in param and PostgreSQL's in server, because the two may
// differ: the string "12" for a numeric column is kept out by the rules although the server would
// accept it.
struct FitCase {
  // Distinct for each row and made of letters and digits only, so one case can be picked out by
  // its name; a new row should keep to both.
  const char* name;
  // Has to describe the same column as oid and typmod below: "numeric(5,2)" goes with 1700 and
  // Prec(5, 2). If they drift apart, the rules and the server are asked about different columns.
  const char* sql;  // the column type as format_type writes it
  std::uint32_t oid;
  // -1 means the type carries no modifier, so a plain numeric or character varying has no declared
  // limit.
  int typmod;
  // Holds no text of its own: copying a row copies the view, and the characters stay where Kept or
  // a string literal has them.
  IrisField value;
  // nullopt means the rules keep the value out, which is not the same as an empty parameter. The
  // text mostly equals the value's own, but not always: a timestamp without an offset gains a "Z",
  // and a string bound for jsonb comes out quoted and escaped.
  std::optional<std::string> param;  // the parameter text when it fits
  // Rows with a param all say kTakes; rows without one say kRefuses or kPolicy.
  Server server;                     // for values that do not fit
};

// A field is a view: the cases' texts are kept for the tests' lifetime.
inline std::string_view Kept(std::string text) {
  // A deque, since adding at its end leaves the existing strings where they are. A vector would
  // move them when it grows, and views of short texts, stored inside the string object itself,
  // would dangle.
  static std::deque<std::string> kept;
  return kept.emplace_back(std::move(text));
}
// Takes the number as text, not as a double, so that its spelling survives: "1.50" keeps its last
// zero, "-0" its sign, and "9e131071" lies far beyond a double's range.
inline IrisField Num(std::string t) { return {"f", JsonKind::kNumber, Kept(std::move(t))}; }
// The text is the string's content without JSON quotes or escapes. Content with a NUL needs a
// std::string built with an explicit length, because conversion from a plain literal stops at the
// first NUL.
inline IrisField Str(std::string t) { return {"f", JsonKind::kString, Kept(std::move(t))}; }
// Needs no Kept: string literals last for the whole program.
inline IrisField Bool(bool b) { return {"f", JsonKind::kBoolean, b ? "true" : "false"}; }
// Takes the object as raw JSON, spaces included, and does not check it.
inline IrisField Obj(std::string raw) { return {"f", JsonKind::kObject, Kept(std::move(raw))}; }

// Type modifiers: a length n is n + 4; numeric(p,s) is (p << 16 | s) + 4.
constexpr int Len(int n) { return n + 4; }
// The mask keeps the scale in the low 11 bits, so the sign bits of a negative scale cannot spill
// into the precision. Prec(5, 2) is 5 * 65536 + 2 + 4 = 327686.
constexpr int Prec(int p, int s) { return ((p << 16) | (s & 0x7FF)) + 4; }

// Builds the whole table anew on each call, and each call also adds its texts to Kept's store,
// which is not emptied before exit. Many rows come in pairs around a limit. With numeric(5,2),
// 999.994 rounds to 999.99 and fits, while 999.995 rounds to 1000.00 and needs a sixth digit.
// Integer columns go by spelling too: 1.0 and 1e2 are refused although both are whole. Lengths
// count characters, not bytes: "é€x" fills character varying(3) with six UTF-8 bytes.
inline std::vector<FitCase> FitCases() {
  using std::nullopt;
  // Short names keep each row readable. Choose R only where PostgreSQL itself rejects the value,
  // and P where the rules alone are stricter, as with hour 24 or a date written 20240601.
  const auto T = Server::kTakes, R = Server::kRefuses, P = Server::kPolicy;
  return {
      {"NumericNumber", "numeric", 1700, -1, Num("1.50"), "1.50", T},
      {"NumericExponent", "numeric", 1700, -1, Num("-2E+3"), "-2E+3", T},
      {"NumericLargest", "numeric", 1700, -1, Num("9e131071"), "9e131071", T},
      {"NumericTooLarge", "numeric", 1700, -1, Num("1e131072"), nullopt, R},
      {"NumericSmallest", "numeric", 1700, -1, Num("1e-16383"), "1e-16383", T},
      {"NumericTooManyPlaces", "numeric", 1700, -1, Num("1e-16384"), nullopt, R},
      {"NumericZeroHugeExponent", "numeric", 1700, -1, Num("0e1073741823"), nullopt, R},
      {"NumericIntegerString", "numeric", 1700, -1, Str("12"), nullopt, P},
      {"NumericBoolean", "numeric", 1700, -1, Bool(true), nullopt, R},
      {"NumericPrecisionRoundsDown", "numeric(5,2)", 1700, Prec(5, 2), Num("999.994"), "999.994", T},
      {"NumericPrecisionRoundsOver", "numeric(5,2)", 1700, Prec(5, 2), Num("999.995"), nullopt, R},
      {"NumericPrecisionTooLarge", "numeric(5,2)", 1700, Prec(5, 2), Num("1000"), nullopt, R},
      {"NumericPrecisionNegative", "numeric(5,2)", 1700, Prec(5, 2), Num("-999.99"), "-999.99", T},
      {"NumericPrecisionTiny", "numeric(5,2)", 1700, Prec(5, 2), Num("0.001e-3"), "0.001e-3", T},
      {"NumericAllPlacesUnder", "numeric(2,2)", 1700, Prec(2, 2), Num("0.994"), "0.994", T},
      {"NumericAllPlacesOver", "numeric(2,2)", 1700, Prec(2, 2), Num("0.995"), nullopt, R},
      {"SmallintMax", "smallint", 21, -1, Num("32767"), "32767", T},
      {"SmallintMin", "smallint", 21, -1, Num("-32768"), "-32768", T},
      {"SmallintOver", "smallint", 21, -1, Num("32768"), nullopt, R},
      {"SmallintFraction", "smallint", 21, -1, Num("1.0"), nullopt, R},
      {"SmallintExponent", "smallint", 21, -1, Num("1e2"), nullopt, R},
      {"IntegerMax", "integer", 23, -1, Num("2147483647"), "2147483647", T},
      {"IntegerOver", "integer", 23, -1, Num("2147483648"), nullopt, R},
      {"IntegerMinusZero", "integer", 23, -1, Num("-0"), "-0", T},
      {"BigintMax", "bigint", 20, -1, Num("9223372036854775807"), "9223372036854775807", T},
      {"BigintMin", "bigint", 20, -1, Num("-9223372036854775808"), "-9223372036854775808", T},
      {"BigintOver", "bigint", 20, -1, Num("9223372036854775808"), nullopt, R},
      {"RealLarge", "real", 700, -1, Num("3.4e38"), "3.4e38", T},
      {"RealOverflow", "real", 700, -1, Num("3.5e38"), nullopt, R},
      {"RealUnderflow", "real", 700, -1, Num("1e-50"), nullopt, R},
      {"RealZero", "real", 700, -1, Num("0e-50"), "0e-50", T},
      {"DoubleLarge", "double precision", 701, -1, Num("1e308"), "1e308", T},
      {"DoubleOverflow", "double precision", 701, -1, Num("1e309"), nullopt, R},
      {"DoubleUnderflow", "double precision", 701, -1, Num("1e-400"), nullopt, R},
      {"DoubleString", "double precision", 701, -1, Str("1.5"), nullopt, P},
      {"BooleanTrue", "boolean", 16, -1, Bool(true), "true", T},
      {"BooleanFalse", "boolean", 16, -1, Bool(false), "false", T},
      {"BooleanNumber", "boolean", 16, -1, Num("1"), nullopt, P},
      {"BooleanString", "boolean", 16, -1, Str("true"), nullopt, P},
      {"DateDay", "date", 1082, -1, Str("2024-06-01"), "2024-06-01", T},
      {"DateLeapDay", "date", 1082, -1, Str("2024-02-29"), "2024-02-29", T},
      {"DateNotLeapYear", "date", 1082, -1, Str("2023-02-29"), nullopt, R},
      {"DateImpossible", "date", 1082, -1, Str("2024-02-30"), nullopt, R},
      {"DateMonth13", "date", 1082, -1, Str("2024-13-01"), nullopt, R},
      {"DateYearZero", "date", 1082, -1, Str("0000-01-01"), nullopt, R},
      {"DateLast", "date", 1082, -1, Str("9999-12-31"), "9999-12-31", T},
      {"DateFromDateTime", "date", 1082, -1, Str("2024-06-01T10:00:00Z"), nullopt, P},
      {"DateCompact", "date", 1082, -1, Str("20240601"), nullopt, P},
      {"DateNumber", "date", 1082, -1, Num("20240601"), nullopt, P},
      {"InstantZ", "timestamp with time zone", 1184, -1, Str("2024-06-01T10:00:00Z"), "2024-06-01T10:00:00Z", T},
      {"InstantWithoutOffsetIsUtc", "timestamp with time zone", 1184, -1, Str("2024-06-01T10:00:00"),
       "2024-06-01T10:00:00Z", T},
      {"InstantFractionAndOffset", "timestamp with time zone", 1184, -1, Str("2024-06-01T10:00:00.123456789+01:00"),
       "2024-06-01T10:00:00.123456789+01:00", T},
      {"InstantLargestOffset", "timestamp with time zone", 1184, -1, Str("2024-06-01T10:00:00-15:59"),
       "2024-06-01T10:00:00-15:59", T},
      {"InstantOffsetTooLarge", "timestamp with time zone", 1184, -1, Str("2024-06-01T10:00:00+16:00"), nullopt, R},
      {"InstantMinute60", "timestamp with time zone", 1184, -1, Str("2024-06-01T10:60:00Z"), nullopt, R},
      {"InstantImpossibleDay", "timestamp with time zone", 1184, -1, Str("2024-02-30T00:00:00Z"), nullopt, R},
      {"InstantHour24", "timestamp with time zone", 1184, -1, Str("2024-06-01T24:00:00Z"), nullopt, P},
      {"InstantSecond60", "timestamp with time zone", 1184, -1, Str("2024-06-01T10:00:60Z"), nullopt, P},
      {"InstantWithSpace", "timestamp with time zone", 1184, -1, Str("2024-06-01 10:00:00Z"), nullopt, P},
      {"InstantTenFractionDigits", "timestamp with time zone", 1184, -1, Str("2024-06-01T10:00:00.1234567890Z"),
       nullopt, P},
      {"InstantFromDate", "timestamp with time zone", 1184, -1, Str("2024-06-01"), nullopt, P},
      {"LocalTimeIgnoresOffset", "timestamp without time zone", 1114, -1, Str("2024-06-01T10:00:00+02:00"),
       "2024-06-01T10:00:00+02:00", T},
      {"TextString", "text", 25, -1, Str("T_DRAXX-1"), "T_DRAXX-1", T},
      {"TextNumberOwnText", "text", 25, -1, Num("1.50"), "1.50", T},
      {"TextBoolean", "text", 25, -1, Bool(false), "false", T},
      {"TextObject", "text", 25, -1, Obj("{\"a\":1}"), nullopt, P},
      {"TextNul", "text", 25, -1, Str(std::string("a\0b", 3)), nullopt, P},  // a parameter cannot carry NUL
      {"VarcharFits", "character varying(3)", 1043, Len(3), Str("é€x"), "é€x", T},
      {"VarcharTooLong", "character varying(3)", 1043, Len(3), Str("abcd"), nullopt, P},
      {"VarcharUnlimited", "character varying", 1043, -1, Str("abcd"), "abcd", T},
      {"CharFits", "character(2)", 1042, Len(2), Str("ab"), "ab", T},
      {"CharTooLong", "character(2)", 1042, Len(2), Str("abc"), nullopt, P},  // a cast would cut it
      {"JsonbObjectRaw", "jsonb", 3802, -1, Obj("{ \"a\" : [1] }"), "{ \"a\" : [1] }", T},
      {"JsonbString", "jsonb", 3802, -1, Str("x<\"y"), "\"x\\u003c\\\"y\"", T},
      {"JsonbNumber", "jsonb", 3802, -1, Num("-1.5e3"), "-1.5e3", T},
      {"JsonBoolean", "json", 114, -1, Bool(true), "true", T},
      {"UuidTakesNothing", "uuid", 2950, -1, Str("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), nullopt, P},
  };
}

}  // namespace voltarine::loading::testing
