// Rows JSON to flow records, read as a stream of JSON events so that keys are
// seen in document order (duplicates included) and nothing is kept beyond the
// decoded values.
#include "loading/decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "loading/timestamp.h"

namespace voltarine::loading {

namespace {

using Json = nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::sys_time;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Shown in errors: outside input, so cut short.
std::string Shown(std::string_view v) {
  // The limit counts bytes of the raw value, before quoting. Dumping through Json adds the quotes
  // and escapes line breaks and control characters, so a quoted value cannot split an error text
  // over several lines.
  constexpr std::size_t kMax = 64;
  return v.size() <= kMax ? Json(std::string(v)).dump()
                          : Json(std::string(v.substr(0, kMax))).dump() + "...";
}

// Reads n digits at s[at..]; false when they are not all digits.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The length test comes first, so a caller may ask for a position beyond the end of a short text
  // and just get false. On false, out may already hold a partial number and must not be used.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 ("2021-06-15T14:30:00Z", "2021-06-15T15:30:00.5+01:00"): the form
// in which JSON carries CreatedAt and UpdatedAt.
std::optional<sys_time<nanoseconds>> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The order of these tests matters. The shortest accepted form, "2021-06-15T14:30:00Z", has 20
  // characters, and the size test stands before the first direct index, so s[4] to s[16] are read
  // only when they exist.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  long long frac = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t n = 0;
    // Digits after the ninth are consumed but dropped, so a finer fraction is cut to whole
    // nanoseconds and not rounded. n still counts them, which keeps the padding below from
    // running. For ".5", n is 1 and frac is 5, and eight multiplications by ten make it 500000000.
    for (++at; at < s.size() && IsDigit(s[at]); ++at, ++n) {
      if (n < 9) frac = frac * 10 + (s[at] - '0');
    }
    // A point with no digit after it is refused.
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // Digits bounds its own reads, but the colon is indexed directly and so needs the explicit
    // length test before it.
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
    // 15:30:00+01:00 gives 3600 seconds and becomes 14:30:00 UTC.
    offset = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits admits two-digit values such as month 13 or hour 99, so ranges are checked here. ok()
  // also refuses days the month lacks, such as 30 February. A leap second written as :60 is
  // refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_time<nanoseconds>(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(sec) - std::chrono::seconds(offset) +
         nanoseconds(frac);
}

// -?digits: the only integer form a row may carry.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  // A lone "-" and an empty text both leave no digits after the optional sign and are refused
  // here. A leading "+" or a space fails the digit loop.
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (!IsDigit(s[j])) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With the form already checked, what remains to catch is overflow: 9223372036854775807 is
  // accepted, 9223372036854775808 is not. Leading zeros are allowed, so "007" reads as 7.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// -?digits[.digits][(e|E)[+-]digits]: the decimal form a row may carry.
std::optional<double> ParseDecimal(std::string_view s) {
  // The form is scanned by hand because from_chars also takes words such as "inf" and "nan".
  // Requiring a digit before the point refuses those, and ".5" as well.
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const std::size_t intStart = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == intStart) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t expStart = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (i == expStart) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports too large and too small with the same code and leaves v unchanged, so
  // strtod has to tell them apart: "1e400" gives infinity and is refused, "1e-400" gives 0 and is
  // kept. The copy is needed because strtod wants a terminating NUL, which a string_view does not
  // promise.
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small to represent reads as the nearest
    // double (0 or a subnormal), as strtod gives it.
    const std::string copy(s);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The JSON event handler (nlohmann's SAX interface). Depth 0 is outside the
// body, 1 inside the array, 2 inside a row object; deeper values belong to
// keys that match no field and are skipped.
class RowsReader {
 public:
  // Builds the row that each new row is copied from, so a key missing from the JSON keeps its
  // default: "0" for numbers, the zero timestamp, or an empty text. The record needs at least one
  // field, since field 0 gets no slot in values. The reader holds a reference to the record, which
  // must outlive it.
  explicit RowsReader(const FlowRecord& record) : record_(record) {
    zero_.values.reserve(record.fields.size() - 1);
    for (std::size_t i = 1; i < record.fields.size(); ++i) {
      switch (record.fields[i].kind) {
        case FieldKind::Integer:
        case FieldKind::Decimal: zero_.values.emplace_back("0"); break;
        case FieldKind::Timestamp: zero_.values.push_back(ZeroTimestampParam()); break;
        default: zero_.values.emplace_back(); break;
      }
    }
  }

  // Moves the rows out, so it is meant for one call after parsing has ended.
  std::vector<DecodedRow> TakeRows() { return std::move(rows_); }
  const std::optional<Error>& error() const { return error_; }

  // --- SAX events ---
  bool null() { return Scalar(Value{Type::Null, "null", {}}); }
  bool boolean(bool b) { return Scalar(Value{Type::Bool, b ? "true" : "false", {}}); }
  bool number_integer(std::int64_t v) { return Scalar(Value{Type::Number, std::to_string(v), {}}); }
  // The parser reports an integer without a minus sign here and a negative one through
  // number_integer. The separate type lets an identity field accept 7 and refuse -7 or 7.0.
  bool number_unsigned(std::uint64_t v) { return Scalar(Value{Type::Unsigned, std::to_string(v), {}}); }
  // Keeps the number as written in the document, not the parsed double, so no digits are lost
  // before the text is used.
  bool number_float(double, const std::string& raw) { return Scalar(Value{Type::Number, raw, {}}); }
  bool string(std::string& s) { return Scalar(Value{Type::String, {}, std::move(s)}); }
  bool binary(Json::binary_t&) { return Fault("unexpected binary value"); }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  // Keys deeper than a row are ignored. Open enters a nested container only when its key matched
  // no field, so field_ is -1 throughout it.
  bool key(std::string& k) {
    if (depth_ == 2) field_ = Match(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fault(e.what());
  }

 private:
  enum class Type { Null, Bool, Number, Unsigned, String };
  struct Value {
    Type type;
    std::string raw;   // literal text of a non-string value
    std::string text;  // decoded content of a string
  };

  static const char* TypeName(Type t) {
    switch (t) {
      case Type::Null: return "null";
      case Type::Bool: return "boolean";
      case Type::Number:
      case Type::Unsigned: return "number";
      case Type::String: return "string";
    }
    return "value";
  }

  // Keeps the first error only. The false it returns travels back through the event handler and
  // makes the parser stop, which is why handlers can simply return Fault(...).
  bool Fault(std::string text) {
    if (!error_) error_.emplace(std::move(text));
    return false;
  }

  // The field index (in record.fields) a key fills, or -1.
  int Match(std::string_view key) const {
    const auto& fields = record_.fields;
    // An exact match anywhere in the record wins before case is ignored, so a field that differs
    // only in case cannot take a key meant for a later one. Two spellings of one key in a row can
    // thus fill the same field, one after the other.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].jsonKey == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (AsciiEqualsIgnoreCase(fields[i].jsonKey, key)) return static_cast<int>(i);
    }
    return -1;
  }

  // Checks a container against the depth it starts at, then goes one level down. Row numbers in
  // errors count from 1: at depth 1 the refused element is not yet in rows_, hence the + 1, while
  // at depth 2 the current row is already its last entry.
  bool Open(bool object) {
    if (depth_ == 0) {
      if (object) return Fault(fmt::format("cannot decode a JSON object into a list of {} rows", record_.name));
    } else if (depth_ == 1) {
      if (!object) return Fault(fmt::format("cannot decode a JSON array into {} row {}", record_.name, rows_.size() + 1));
      rows_.push_back(zero_);
    } else if (depth_ == 2 && field_ >= 0) {
      return Fault(fmt::format("cannot decode a JSON {} into field {} of {} row {}", object ? "object" : "array",
                               record_.fields[static_cast<std::size_t>(field_)].name, record_.name, rows_.size()));
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 2) field_ = -1;
    return true;
  }

  // A null in place of the whole list yields no rows, but a null element inside the list yields
  // one row of defaults. Values under unmatched keys are passed over without any check of their
  // type.
  bool Scalar(Value v) {
    if (depth_ == 0) {
      if (v.type == Type::Null) return true;  // no rows
      return Fault(fmt::format("cannot decode a JSON {} into a list of {} rows", TypeName(v.type), record_.name));
    }
    if (depth_ == 1) {
      if (v.type == Type::Null) {
        rows_.push_back(zero_);
        return true;
      }
      return Fault(fmt::format("cannot decode a JSON {} into {} row {}", TypeName(v.type), record_.name, rows_.size() + 1));
    }
    if (depth_ > 2 || field_ < 0) return true;
    const int index = field_;
    field_ = -1;
    // values leaves out field 0, so indexes shift by one: field 3 fills values[2].
    return Assign(record_.fields[static_cast<std::size_t>(index)],
                  rows_.back().values[static_cast<std::size_t>(index) - 1], std::move(v));
  }

  // Here out already holds the default, or the value of an earlier duplicate key. Where a null
  // returns without writing, that content stays, so a null after "5" for the same integer field
  // leaves "5".
  bool Assign(const Field& f, std::string& out, Value v) {
    auto wrong = [&](std::string_view what) {
      return Fault(fmt::format("cannot decode {} into field {} ({}) of {} row {}", what, f.name,
                               KindName(f.kind), record_.name, rows_.size()));
    };
    switch (f.kind) {
      case FieldKind::Identity:
        // Generated by the database: a number is accepted and never written.
        if (v.type == Type::Null || v.type == Type::Unsigned) return true;
        return wrong(fmt::format("a JSON {}", TypeName(v.type)));
      case FieldKind::Instant: {
        if (v.type == Type::Null) return true;
        if (v.type != Type::String) return wrong(fmt::format("a JSON {}", TypeName(v.type)));
        auto t = ParseRfc3339(v.text);
        if (!t) return wrong(fmt::format("{} (not an RFC 3339 time)", Shown(v.text)));
        out = *t == sys_time<nanoseconds>(std::chrono::sys_days(std::chrono::year(1) / 1 / 1)) ? std::string()
                                                                                               : FormatInstant(*t);
        return true;
      }
      case FieldKind::Text:
        if (v.type == Type::Null) return true;
        if (v.type != Type::String) return wrong(fmt::format("a JSON {}", TypeName(v.type)));
        // PostgreSQL text cannot hold NUL; refuse rather than cut the value.
        if (v.text.find('\0') != std::string::npos) return wrong("a string holding a NUL character");
        out = std::move(v.text);
        return true;
      case FieldKind::Integer:
      case FieldKind::Decimal: {
        if (v.type == Type::Null) return true;
        if (v.type != Type::String) return wrong(fmt::format("a bare JSON {} (numbers come as strings)", TypeName(v.type)));
        // The string "null" counts as a JSON null for numeric fields only; a text field stores it
        // as ordinary text.
        if (v.text == "null") return true;
        if (f.kind == FieldKind::Integer) {
          auto n = ParseInteger(v.text);
          if (!n) return wrong(Shown(v.text));
          // Writing the parsed number back gives one uniform spelling: "-007" is sent as "-7".
          // Decimals are treated likewise, so "1.50e1" becomes "15".
          out = std::to_string(*n);
        } else {
          auto n = ParseDecimal(v.text);
          if (!n) return wrong(Shown(v.text));
          out = FormatDecimal(*n);
        }
        return true;
      }
      case FieldKind::Timestamp: {
        // TimestampParam receives a JSON literal, so a string is quoted again. That keeps the
        // string "null" distinct from a bare null, whose raw text has no quotes. Type checks are
        // left to that call, and its error text is passed on.
        const std::string raw = v.type == Type::String ? Json(v.text).dump() : v.raw;
        auto param = TimestampParam(raw);
        if (!param) return Fault(fmt::format("field {} of {} row {}: {}", f.name, record_.name, rows_.size(),
                                             param.error().text()));
        out = std::move(*param);
        return true;
      }
    }
    return true;
  }

  static const char* KindName(FieldKind k) {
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

  const FlowRecord& record_;
  DecodedRow zero_;
  std::vector<DecodedRow> rows_;
  int depth_ = 0;
  int field_ = -1;  // field the next value at depth 2 fills (-1: none)
  std::optional<Error> error_;
};

}  // namespace

// The result is all or nothing: after any error the rows already read are discarded with the
// reader. The parser also refuses further text after the end of the list.
Result<std::vector<DecodedRow>> DecodeRows(const FlowRecord& record, std::string_view jsonBody) {
  RowsReader reader(record);
  bool ok = false;
  // Syntax errors arrive through parse_error and not as exceptions. The catch turns whatever is
  // thrown while events are handled into a returned error.
  try {
    ok = Json::sax_parse(jsonBody.begin(), jsonBody.end(), &reader);
  } catch (const std::exception& e) {
    return Failf("cannot decode {} rows: {}", record.name, e.what());
  }
  if (!ok || reader.error()) {
    return Fail(reader.error() ? *reader.error() : Error("cannot decode " + record.name + " rows"));
  }
  return reader.TakeRows();
}

std::string FormatDecimal(double v) {
  // Fixed notation with no precision is the shortest text that reads back
  // as the same double, written without exponent.
  char buf[400];
  // The buffer holds any finite double: the largest has 309 digits before the point, and the
  // smallest need about 325 characters. For example 1e21 is written as 1 followed by 21 zeros, and
  // 1e-7 as 0.0000001.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string FormatInstant(sys_time<nanoseconds> t) {
  // floor rounds towards the past, also before 1970, where plain truncation would round forwards
  // and leave a negative time of day. One nanosecond before the epoch becomes 1969-12-31
  // 23:59:59.999999.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{micros - day};
  // Subseconds are whole microseconds, hence six padded digits: half past two and a half second
  // reads 14:30:00.500000+00. The +00 states UTC in the text itself, so a reading with time zone
  // does not fall back on the session's zone.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace voltarine::loading
