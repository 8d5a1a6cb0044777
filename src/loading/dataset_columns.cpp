// The dataset tables' column rules: names, the type rule, what fits.
//
// Every check here stands in for PostgreSQL's own input functions, so that
// a value the server would refuse is left out (NULL) instead of rolling the
// message back; where the server's limits are odd (numeric's digit counts,
// time zone offsets up to 15:59, fractions of seconds in a bounded field
// buffer) the checks keep inside them.
#include "loading/dataset_columns.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/ascii.h"
#include "transform/json_number.h"

namespace voltarine::loading {

using transform::Decimal;
using transform::IrisField;
using transform::NumericStorable;
using transform::ReadDecimal;
using transform::JsonKind;

namespace {

// ---- Names ----------------------------------------------------------------

constexpr std::size_t kMaxIdentifier = 63;  // PostgreSQL's NAMEDATALEN - 1
constexpr std::string_view kRenamedSuffix = "_field";
// The longest hashed name is 40 bytes of prefix, "_", 16 hex digits and "_field": 40 + 1 + 16 + 6
// = 63, exactly kMaxIdentifier. Raising this would push names past the limit.
constexpr std::size_t kHashedPrefix = 40;

// The match is exact and case-sensitive, so a field named "ID" is not a fixed column and keeps its
// own name.
bool IsFixedColumn(std::string_view name) {
  return std::find(kFixedColumns.begin(), kFixedColumns.end(), name) != kFixedColumns.end();
}

// The first 16 hex digits of the name's SHA-256.
std::string ShortHash(std::string_view name) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::string out;
  // Eight bytes at two digits each; the zero padding keeps the length at 16, which the sum behind
  // kHashedPrefix counts on.
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// At most n bytes of s, not cutting a UTF-8 character in two.
std::string_view CutAtCharacter(std::string_view s, std::size_t n) {
  // Past this return s has more than n bytes, so s[n], the first byte left out, can be read. When
  // it continues a character, n steps back to that character's lead byte, which is dropped too: a
  // two-byte character at 39 and 40 with n = 40 leaves 39 bytes.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// ---- Date and time shapes -------------------------------------------------

bool Digits(std::string_view s, std::size_t at, std::size_t n) {
  // A range past the end is simply not digits, so callers may ask about a string of any length.
  if (s.size() < at + n) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!IsAsciiDigit(s[i])) return false;
  }
  return true;
}

// Checks nothing: the same range must have passed Digits first. Callers ask for at most four
// digits, so the int cannot overflow.
int Number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table and must already be 1 to 12; DateValidAt tests the month earlier in its &&
// chain for this reason.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// YYYY-MM-DD at the start of s.
bool DateShapeAt(std::string_view s) {
  return Digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' && Digits(s, 8, 2);
}

// Needs a string that passed DateShapeAt. 2023-02-29 has the shape but fails here, since
// DaysInMonth gives 28; year 0000 fails on y >= 1.
bool DateValidAt(std::string_view s) {
  const int y = Number(s, 0, 4), m = Number(s, 5, 2), d = Number(s, 8, 2);
  return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

bool IsDateShape(std::string_view s) { return s.size() == 10 && DateShapeAt(s); }

// A date-time string's parts, by shape.
struct DateTime {
  bool shaped = false;
  // Also true for Z, where offsetAt stays 0.
  bool hasOffset = false;
  std::size_t offsetAt = 0;  // where the offset starts, when it is +hh:mm or -hh:mm
};

// Judges shape alone and leaves ranges to DateTimeValid, so hour 99 is still shaped. Any mismatch
// returns with shaped false.
DateTime ReadDateTime(std::string_view s) {
  DateTime dt;
  // The length test stands before the fixed positions are indexed; 19 is the length of
  // YYYY-MM-DDThh:mm:ss.
  if (!DateShapeAt(s) || s.size() < 19 || s[10] != 'T' || !Digits(s, 11, 2) || s[13] != ':' ||
      !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    return dt;
  }
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t n = 0;
    while (i + 1 + n < s.size() && IsAsciiDigit(s[i + 1 + n])) ++n;
    if (n < 1 || n > 9) return dt;
    // Skips the point and its digits: for ".250" n is 3 and i goes from 19 to 23, where an offset
    // may start.
    i += 1 + n;
  }
  if (i == s.size()) {
    dt.shaped = true;
    return dt;
  }
  if (s[i] == 'Z' && i + 1 == s.size()) {
    dt.shaped = dt.hasOffset = true;
    return dt;
  }
  // An offset is exactly six bytes (sign, hh, colon, mm) and must end the string. Anything else
  // left over falls through to the return below, unshaped.
  if ((s[i] == '+' || s[i] == '-') && s.size() == i + 6 && Digits(s, i + 1, 2) && s[i + 3] == ':' &&
      Digits(s, i + 4, 2)) {
    dt.shaped = dt.hasOffset = true;
    dt.offsetAt = i;
  }
  return dt;
}

bool DateTimeValid(std::string_view s, const DateTime& dt) {
  if (!DateValidAt(s) || Number(s, 11, 2) > 23 || Number(s, 14, 2) > 59 || Number(s, 17, 2) > 59) return false;
  // Zero can stand for "no numeric offset" because a real one never starts before byte 19.
  if (dt.offsetAt == 0) return true;
  return Number(s, dt.offsetAt + 1, 2) <= 15 && Number(s, dt.offsetAt + 4, 2) <= 59;
}

// ---- Numbers ----------------------------------------------------------------

// numeric(p,s): the value rounded (half away from zero) to s places must
// have at most p digits.
bool FitsPrecision(const Decimal& d, int precision, int scale) {
  if (d.zero) return true;
  const long long digits = d.weight + scale;  // integer digits of value * 10^s
  // Rounding up adds at most one digit, so a value with a digit to spare fits whatever follows.
  if (digits < precision) return true;
  if (digits > precision) return false;
  // With exactly precision digits only a carry through all nines can overflow. For numeric(5,2),
  // 999.994 rounds to 999.99 and fits, while 999.995 would become 1000.00, six digits, and does
  // not.
  for (std::size_t k = 0; k < static_cast<std::size_t>(precision); ++k) {
    if (d.Significant(k) != '9') return true;
  }
  return d.Significant(static_cast<std::size_t>(precision)) < '5';
}

// The literal's form counts, not only its value: 12.0 and 1e3 are refused though they are whole
// numbers.
bool FitsInteger(std::string_view text, const Decimal& d, long long lo, long long hi) {
  if (!d.integerLiteral) return false;
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v >= lo && v <= hi;
}

// PostgreSQL refuses a float input that overflows, or that underflows to
// zero when it is not zero; denormals pass.
template <typename Float>
bool FitsFloat(std::string_view text, const Decimal& d) {
  Float v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // A zero result is accepted only when the text itself is zero; otherwise the value was too small
  // for the type.
  return std::isfinite(v) && (v != 0 || d.zero);
}

bool FitsNumber(const IrisField& field, const DatasetColumnType& type) {
  const Decimal d = ReadDecimal(field.text);
  switch (type.kind) {
    case ColumnKind::kNumeric:
      return NumericStorable(d) && (type.precision < 0 || FitsPrecision(d, type.precision, type.scale));
    case ColumnKind::kSmallint: return FitsInteger(field.text, d, -32768, 32767);
    case ColumnKind::kInteger: return FitsInteger(field.text, d, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
    // These bounds are those of long long itself, so a larger number is caught by from_chars's
    // range error rather than by the comparison.
    case ColumnKind::kBigint: return FitsInteger(field.text, d, std::numeric_limits<long long>::min(),
                                                 std::numeric_limits<long long>::max());
    // Parsed directly as float, so that 1e39, which a double holds, is refused for a real column.
    case ColumnKind::kReal: return FitsFloat<float>(field.text, d);
    case ColumnKind::kDouble: return FitsFloat<double>(field.text, d);
    default: return false;
  }
}

// ---- Text ---------------------------------------------------------------------

std::size_t CharacterCount(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that does not continue a UTF-8 character, so a two-byte letter counts once
  // against varchar(n).
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool IsScalar(JsonKind kind) {
  return kind == JsonKind::kString || kind == JsonKind::kNumber || kind == JsonKind::kBoolean;
}

bool FitsText(const IrisField& field, const DatasetColumnType& type) {
  if (!IsScalar(field.kind) || field.text.find('\0') != std::string::npos) return false;
  return type.length < 0 || CharacterCount(field.text) <= static_cast<std::size_t>(type.length);
}

// Writes param itself because the text sent may differ from the field's: "2024-03-01T12:00:00"
// goes out with a Z appended. param is untouched when the value does not fit.
bool FitsDateTime(const IrisField& field, std::string& param) {
  if (field.kind != JsonKind::kString) return false;
  const DateTime dt = ReadDateTime(field.text);
  if (!dt.shaped || !DateTimeValid(field.text, dt)) return false;
  param = field.text;
  if (!dt.hasOffset) param += 'Z';  // the session's zone is not UTC
  return true;
}

void JsonText(const IrisField& field, std::string& param) {
  param.clear();
  if (field.kind == JsonKind::kString) {
    // A string's text is held without its quotes and escapes, so it is encoded again; other kinds
    // already carry JSON text.
    transform::AppendJsonString(param, field.text);
  } else {
    param = field.text;
  }
}

// Built-in type oids (pg_type.dat); they never change.
struct KnownType {
  std::uint32_t oid;
  ColumnKind kind;
};
// Searched both ways, by oid in TypeFromCatalogue and by kind in TypeOid. Each oid and each kind
// must appear once for the two to agree.
constexpr KnownType kKnownTypes[] = {
    {25, ColumnKind::kText},       {1043, ColumnKind::kVarchar},  {1042, ColumnKind::kChar},
    {1700, ColumnKind::kNumeric},  {21, ColumnKind::kSmallint},   {23, ColumnKind::kInteger},
    {20, ColumnKind::kBigint},     {700, ColumnKind::kReal},      {701, ColumnKind::kDouble},
    {16, ColumnKind::kBoolean},    {1082, ColumnKind::kDate},     {1184, ColumnKind::kTimestamptz},
    {1114, ColumnKind::kTimestamp}, {114, ColumnKind::kJson},     {3802, ColumnKind::kJsonb},
};

constexpr int kVarHdrSz = 4;  // typmods of lengths and numeric precisions are offset by it

}  // namespace

std::string ColumnNameFor(std::string_view name) {
  const bool hasNul = name.find('\0') != std::string_view::npos;
  if (!name.empty() && name.size() <= kMaxIdentifier && !hasNul && !IsFixedColumn(name) &&
      !name.ends_with(kRenamedSuffix)) {
    return std::string(name);
  }
  // Of the names that need renaming, one of 57 bytes still fits with the suffix (63); one of 58
  // takes the hashed form.
  if (!hasNul && name.size() + kRenamedSuffix.size() <= kMaxIdentifier) {
    return std::string(name) + std::string(kRenamedSuffix);
  }
  // Without a NUL, find gives npos and substr keeps the whole name. The hash covers the bytes
  // after a NUL too, so names that differ only there still get different columns.
  const std::string_view head = CutAtCharacter(name.substr(0, name.find('\0')), kHashedPrefix);
  return fmt::format("{}_{}{}", head, ShortHash(name), kRenamedSuffix);
}

// Meant for non-null values: ColumnOf returns before calling it for a null, which would otherwise
// be tested as a string below.
DatasetColumnType TypeForValue(const IrisField& field) {
  switch (field.kind) {
    case JsonKind::kNumber: return {ColumnKind::kNumeric, -1, -1, 0, "numeric"};
    case JsonKind::kBoolean: return {ColumnKind::kBoolean, -1, -1, 0, "boolean"};
    case JsonKind::kObject:
    case JsonKind::kArray: return {ColumnKind::kJsonb, -1, -1, 0, "jsonb"};
    case JsonKind::kString:
    case JsonKind::kNull: break;
  }
  if (ReadDateTime(field.text).shaped) return {ColumnKind::kTimestamptz, -1, -1, 0, "timestamp with time zone"};
  if (IsDateShape(field.text)) return {ColumnKind::kDate, -1, -1, 0, "date"};
  return {ColumnKind::kText, -1, -1, 0, "text"};
}

// An oid outside kKnownTypes leaves kind at its default, kOther, and FitValue then refuses every
// value for that column.
DatasetColumnType TypeFromCatalogue(std::uint32_t typeOid, int typmod, std::string sql) {
  DatasetColumnType type;
  type.sql = std::move(sql);
  for (const KnownType& known : kKnownTypes) {
    if (known.oid == typeOid) type.kind = known.kind;
  }
  if ((type.kind == ColumnKind::kVarchar || type.kind == ColumnKind::kChar) && typmod >= kVarHdrSz) {
    type.length = typmod - kVarHdrSz;
  }
  if (type.kind == ColumnKind::kNumeric && typmod >= kVarHdrSz) {
    // Precision sits in the high 16 bits and scale in the low 11 as a signed number. numeric(10,2)
    // gives t = 655362, hence 10 and 2; a stored scale of 2046 becomes (2046 ^ 1024) - 1024 = -2.
    const int t = typmod - kVarHdrSz;
    type.precision = (t >> 16) & 0xFFFF;
    type.scale = ((t & 0x7FF) ^ 1024) - 1024;
  }
  return type;
}

// Believe puts this oid in the list that the columns guard compares with the catalogue, so a wrong
// one would fail the table's next transaction.
std::uint32_t TypeOid(ColumnKind kind) {
  for (const KnownType& known : kKnownTypes) {
    if (known.kind == kind) return known.oid;
  }
  return 0;
}

bool RoundedByColumn(const IrisField& field, const DatasetColumnType& type) {
  if (field.kind != JsonKind::kNumber || type.kind != ColumnKind::kNumeric || type.precision < 0) return false;
  const Decimal d = ReadDecimal(field.text);
  if (d.zero) return false;
  // Significant digit k stands weight - 1 - k places from the point; those
  // past the column's scale are rounded away.
  const long long digits = static_cast<long long>(d.intDigits.size() + d.fracDigits.size() - d.leadingZeros);
  // For numeric(5,2), 12.345 has weight 2, so the scan starts at k = 4, finds '5' and reports
  // rounding; 12.300 finds only zeros. The max keeps k from going negative for small values such
  // as 0.0001.
  for (long long k = std::max(0LL, d.weight + type.scale); k < digits; ++k) {
    if (d.Significant(static_cast<std::size_t>(k)) != '0') return true;
  }
  return false;
}

bool FitValue(const IrisField& field, const DatasetColumnType& type, std::string& param) {
  bool fits = false;
  switch (type.kind) {
    case ColumnKind::kText:
    case ColumnKind::kVarchar:
    case ColumnKind::kChar: fits = FitsText(field, type); break;
    case ColumnKind::kNumeric:
    case ColumnKind::kSmallint:
    case ColumnKind::kInteger:
    case ColumnKind::kBigint:
    case ColumnKind::kReal:
    case ColumnKind::kDouble: fits = field.kind == JsonKind::kNumber && FitsNumber(field, type); break;
    case ColumnKind::kBoolean: fits = field.kind == JsonKind::kBoolean; break;
    case ColumnKind::kDate:
      // The shape test must come first, since DateValidAt reads fixed positions without checking
      // the length.
      fits = field.kind == JsonKind::kString && IsDateShape(field.text) && DateValidAt(field.text);
      break;
    case ColumnKind::kTimestamptz:
    case ColumnKind::kTimestamp: return FitsDateTime(field, param);
    case ColumnKind::kJson:
    case ColumnKind::kJsonb: JsonText(field, param); return true;
    case ColumnKind::kOther: return false;
  }
  // param is set only on success; PlanRow binds NULL for a value that does not fit.
  if (fits) param = field.text;
  return fits;
}

Status CheckJsonbStorable(const transform::IrisRecord& record) {
  const transform::JsonbObstacle& obstacle = record.jsonbObstacle;
  switch (obstacle.kind) {
    case transform::JsonbObstacleKind::kNone: return Ok();
    case transform::JsonbObstacleKind::kNulEscape:
      return Fail(ErrorKind::kMessageContent, "it holds \\u0000, which PostgreSQL's jsonb cannot store");
    case transform::JsonbObstacleKind::kNumberOutOfRange: break;
  }
  // The obstacle is a position within record.raw, so this must run while the record still holds
  // its bytes, before PlanRow moves them out; CheckMessage sees to that order.
  const std::string_view number = std::string_view(record.raw).substr(obstacle.at, obstacle.size);
  // A number out of range can run to many thousands of digits; the message shows the first 40
  // bytes.
  const std::string shown = number.size() > 40 ? std::string(number.substr(0, 40)) + "..." : std::string(number);
  return Failf(ErrorKind::kMessageContent, "its number {} is outside the range PostgreSQL's numeric can store", shown);
}

}  // namespace voltarine::loading
