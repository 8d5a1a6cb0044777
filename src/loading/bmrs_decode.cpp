// The decoding rules of flow records: one rule per field kind, applied to
// values as the rows JSON types them.
#include "loading/bmrs_decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "loading/bmrs_timestamp.h"

namespace voltarine::loading {

namespace {

using Json = nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::sys_time;

// Shown in errors: outside input, so cut short.
std::string Shown(std::string_view v) {
  constexpr std::size_t kMax = 64;
  return v.size() <= kMax ? Json(std::string(v)).dump()
                          : Json(std::string(v.substr(0, kMax))).dump() + "...";
}

// Reads n digits at s[at..]; false when they are not all digits.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // A true result also proves that s reaches past at + n - 1, so callers may index those
  // characters afterwards without their own length check.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!IsAsciiDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 ("2021-06-15T14:30:00Z", "2021-06-15T15:30:00.5+01:00"): the form
// in which JSON carries CreatedAt and UpdatedAt.
std::optional<sys_time<nanoseconds>> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test must come before the fixed indexes s[4] to s[16]. Twenty is the 19 characters
  // of date and time plus at least one for the zone, which is mandatory.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  long long frac = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t n = 0;
    for (++at; at < s.size() && IsAsciiDigit(s[at]); ++at, ++n) {
      // Digits past the ninth are consumed but dropped, so a finer fraction is cut to whole
      // nanoseconds, not rounded, and frac cannot overflow.
      if (n < 9) frac = frac * 10 + (s[at] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" leaves frac 5 and n 1, and eight
    // multiplications make it 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // The two hour digits prove only that s reaches at + 2, so the length is tested again before
    // s[at + 3] is read.
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time runs ahead of UTC, hence it is subtracted below: 15:30 with
    // "+01:00" gives 3600 seconds and becomes 14:30 UTC.
    offset = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (at != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits only proved that these are numbers. ok() refuses month 13 or 30 February, and the other
  // limits refuse hour 24 and a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_time<nanoseconds>(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(sec) - std::chrono::seconds(offset) +
         nanoseconds(frac);
}

// -?digits: the only integer form a row may carry.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  // Covers both the empty text and a lone "-".
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (!IsAsciiDigit(s[j])) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number outside 64 bits, such as 9223372036854775808, sets ec and is refused instead of being
  // clamped or wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// -?digits[.digits][(e|E)[+-]digits]: the decimal form a row may carry.
std::optional<double> ParseDecimal(std::string_view s) {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const std::size_t intStart = i;
  while (i < s.size() && IsAsciiDigit(s[i])) ++i;
  // At least one digit must come before any point, so ".5" and "-" are refused. This form check
  // also keeps out "inf" and "nan", which from_chars would accept.
  if (i == intStart) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t expStart = i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    // An exponent needs a digit: "1e" and "1e+" are refused.
    if (i == expStart) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small to represent reads as the nearest
    // double (0 or a subnormal), as strtod gives it.
    const std::string copy(s);
    // from_chars reports the same error for both extremes and leaves v unchanged, so strtod tells
    // them apart: 1e400 becomes infinite, 1e-400 becomes 0. It needs the copy because a
    // string_view need not end in NUL.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const char* KindName(FieldKind k) {
  switch (k) {
    case FieldKind::Identity: return "identity";
    case FieldKind::Instant: return "time";
    case FieldKind::Text: return "text";
    case FieldKind::Integer: return "integer";
    case FieldKind::Decimal: return "decimal";
    case FieldKind::Timestamp: return "timestamp";
  }
  return "field";
}

// One rule per field kind: what a value of each JSON type does to the field.
// A value's text is the content of a string, else the literal.
class FieldRules {
 public:
  FieldRules(const FlowRecord& record, const Field& f, std::size_t row) : record_(record), f_(f), row_(row) {}

  // Objects and arrays do not get this far, as RecordDecoder::Decode refuses them first. An empty
  // FieldUpdate from any rule means "leave the field alone", which differs from an update holding
  // empty text.
  Result<FieldUpdate> Decode(JsonType type, std::string_view text) const {
    switch (f_.kind) {
      case FieldKind::Identity: return Identity(type);
      case FieldKind::Instant: return Instant(type, text);
      case FieldKind::Text: return Text(type, text);
      case FieldKind::Integer:
      case FieldKind::Decimal: return Number(type, text);
      case FieldKind::Timestamp: return Timestamp(type, text);
    }
    return FieldUpdate();
  }

 private:
  Error Wrong(std::string_view what) const {
    return Error(fmt::format("cannot decode {} into field {} ({}) of {} row {}", what, f_.name, KindName(f_.kind),
                             record_.name, row_));
  }
  Error WrongType(JsonType type) const { return Wrong(fmt::format("a JSON {}", JsonTypeName(type))); }

  // Generated by the database: a number is accepted and never written.
  Result<FieldUpdate> Identity(JsonType type) const {
    // No update may be returned here, because DecodedRow has no slot for the ID. A Number that is
    // not Unsigned is refused, as is a string.
    if (type == JsonType::Null || type == JsonType::Unsigned) return FieldUpdate();
    return Fail(WrongType(type));
  }

  Result<FieldUpdate> Instant(JsonType type, std::string_view text) const {
    if (type == JsonType::Null) return FieldUpdate();
    if (type != JsonType::String) return Fail(WrongType(type));
    auto t = ParseRfc3339(text);
    if (!t) return Fail(Wrong(fmt::format("{} (not an RFC 3339 time)", Shown(text))));
    const auto zero = sys_time<nanoseconds>(std::chrono::sys_days(std::chrono::year(1) / 1 / 1));
    return FieldUpdate(*t == zero ? std::string() : FormatInstant(*t));
  }

  Result<FieldUpdate> Text(JsonType type, std::string_view text) const {
    // Null does not clear the field: if an earlier key of the same row already filled it, that
    // text stays.
    if (type == JsonType::Null) return FieldUpdate();
    if (type != JsonType::String) return Fail(WrongType(type));
    // PostgreSQL text cannot hold NUL; refuse rather than cut the value.
    if (text.find('\0') != std::string_view::npos) return Fail(Wrong("a string holding a NUL character"));
    return FieldUpdate(std::string(text));
  }

  Result<FieldUpdate> Number(JsonType type, std::string_view text) const {
    if (type == JsonType::Null) return FieldUpdate();
    if (type != JsonType::String) {
      return Fail(Wrong(fmt::format("a bare JSON {} (numbers come as strings)", JsonTypeName(type))));
    }
    if (text == "null") return FieldUpdate();
    if (f_.kind == FieldKind::Integer) {
      auto n = ParseInteger(text);
      if (!n) return Fail(Wrong(Shown(text)));
      // Writing the parsed number back normalises it: "007" is stored as "7" and "-0" as "0".
      return FieldUpdate(std::to_string(*n));
    }
    auto n = ParseDecimal(text);
    if (!n) return Fail(Wrong(Shown(text)));
    // The exponent disappears on the way: "1e3" is stored as "1000".
    return FieldUpdate(FormatDecimal(*n));
  }

  // A string's text goes to the Elexon time reader as it is; any other value
  // as its raw JSON.
  Result<FieldUpdate> Timestamp(JsonType type, std::string_view text) const {
    // Unlike the other rules, this one has no shortcut for null, which goes to the reader as a
    // literal like any other value.
    auto param = type == JsonType::String ? TimestampTextParam(text) : TimestampParam(text);
    if (!param) {
      return Failf("field {} of {} row {}: {}", f_.name, record_.name, row_, param.error().text());
    }
    return FieldUpdate(std::move(*param));
  }

  const FlowRecord& record_;
  const Field& f_;
  std::size_t row_;
};

}  // namespace

const char* JsonTypeName(JsonType t) {
  switch (t) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return "boolean";
    // Both share one name in errors; the distinction matters only to the identity rule.
    case JsonType::Number:
    case JsonType::Unsigned: return "number";
    case JsonType::String: return "string";
    case JsonType::Object: return "object";
    case JsonType::Array: return "array";
  }
  return "value";
}

// Builds the template that StartRecord copies for each record. Field 0 is skipped, so fields[i]
// lives in values[i - 1], an offset Apply relies on. The record must have at least one field, or
// size() - 1 wraps around.
RecordDecoder::RecordDecoder(const FlowRecord& record) : record_(record) {
  zero_.values.reserve(record.fields.size() - 1);
  for (std::size_t i = 1; i < record.fields.size(); ++i) {
    switch (record.fields[i].kind) {
      case FieldKind::Integer:
      case FieldKind::Decimal: zero_.values.emplace_back("0"); break;
      case FieldKind::Timestamp: zero_.values.push_back(ZeroTimestampParam()); break;
      // For CreatedAt and UpdatedAt the empty text is also the signal by which FillStorageTimes
      // knows to supply the current time.
      default: zero_.values.emplace_back(); break;
    }
  }
}

// Two passes let an exact match win over an earlier field that differs only in case. With fields
// "price" and "Price", the key "Price" gives 1, while "PRICE" gives 0.
int RecordDecoder::Match(std::string_view key) const {
  const auto& fields = record_.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].jsonKey == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (AsciiEqualsIgnoreCase(fields[i].jsonKey, key)) return static_cast<int>(i);
  }
  return -1;
}

// The field must be a non-negative result of Match. Nothing is changed here, so a caller can keep
// the update and apply it to several records. Errors take the record number from records_.size(),
// which counts from 1 once StartRecord has run.
Result<FieldUpdate> RecordDecoder::Decode(int field, JsonType type, std::string_view text) const {
  const Field& f = record_.fields[static_cast<std::size_t>(field)];
  if (type == JsonType::Object || type == JsonType::Array) {
    return Failf("cannot decode a JSON {} into field {} of {} row {}", JsonTypeName(type), f.name, record_.name,
                 records_.size());
  }
  return FieldRules(record_, f, records_.size()).Decode(type, text);
}

void RecordDecoder::Apply(int field, FieldUpdate update) {
  // StartRecord must have run, since back() needs a record. The index is one less than the field's
  // because the ID has no slot, so an update for field 0 must never arrive here.
  if (update) records_.back().values[static_cast<std::size_t>(field) - 1] = std::move(*update);
}

Status RecordDecoder::Assign(int field, JsonType type, std::string_view text) {
  auto update = Decode(field, type, text);
  // On failure the current record keeps the values it had before.
  if (!update) return Fail(update.error());
  Apply(field, std::move(*update));
  return Ok();
}

std::string FormatDecimal(double v) {
  // Fixed notation with no precision is the shortest text that reads back
  // as the same double, written without exponent.
  char buf[400];
  // The buffer holds the longest results: about 309 digits for the largest doubles and under 350
  // characters for the tiniest, which are mostly leading zeros.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string FormatInstant(sys_time<nanoseconds> t) {
  // Floor, not truncation, matters before 1970: one nanosecond before the epoch becomes 1969-12-31
  // 23:59:59.999999. Flooring the day as well keeps micros - day from going negative, so the clock
  // fields below carry no sign.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{micros - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace voltarine::loading
