// Elexon timestamps: reading and writing the feed's text forms.
//
// Calendar arithmetic is done here with std::chrono's civil dates so that
// every four-digit year works (the zero time is year 1; mktime cannot be
// trusted before 1900). libc is asked only what the local zone is called and
// how far it is from UTC at a given instant (localtime_r, tm_zone, tm_gmtoff).
#include "transform/elexon_time.h"
#include "core/ascii.h"

#include <time.h>

#include <array>
#include <optional>

#include <fmt/format.h>

namespace voltarine::transform {
namespace {

using namespace std::chrono;

// Converts between timestamp text and an instant held as Unix seconds, nanoseconds within the
// second and a zone. Reading goes through TimestampParser, which takes the wall clock as if it
// were UTC and then subtracts the offset found for the zone text. Writing goes the other way: the
// zone's offset at that instant is added and the shifted seconds are split into civil fields. A
// local zone is looked up through libc for the instant at hand, so results depend on the zone the
// process runs in. Text that cannot be parsed resets an ElexonTime to its default value.
constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division truncates toward zero, so that times before 1970 fall on the
// right day: -1 second gives day -1, leaving 86399 seconds, which is 23:59:59 on 31 December 1969.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The local zone's abbreviation and offset at an instant; nullopt when libc
// cannot represent the instant.
std::optional<TimeZone> localZoneAt(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // A null zone name becomes an empty one, which zoneText replaces by the numeric offset.
  return TimeZone{tm.tm_zone ? std::string(tm.tm_zone) : std::string(),
                  static_cast<std::int32_t>(tm.tm_gmtoff), false};
}

// The offset of the local zone called name, for a wall-clock time given as if
// it were UTC. Prefers the zone in effect at that instant; otherwise any zone
// of that name that the local zone bears near that date or near today (its
// standard and its summer zone).
std::optional<std::int32_t> lookupLocalName(std::string_view name, std::int64_t wallAsUtc) {
  // Half a year to either side reaches the other of the standard and summer zones, whichever
  // applies at the date itself.
  constexpr std::int64_t kHalfYear = 182 * kSecondsPerDay;
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  const std::array<std::int64_t, 6> samples = {wallAsUtc, wallAsUtc - kHalfYear, wallAsUtc + kHalfYear,
                                               now,       now - kHalfYear,       now + kHalfYear};
  std::optional<std::int32_t> firstOffset;
  for (std::int64_t s : samples) {
    auto z = localZoneAt(s);
    if (!z || z->name != name) continue;
    // Kept as the fallback for a name that is not in effect on that date. With London as the local
    // zone, "BST" on 2021-01-15 matches the sample from the July before, fails the check below and
    // still yields 3600.
    if (!firstOffset) firstOffset = z->offset;
    // In effect at the instant this offset would give?
    auto at = localZoneAt(wallAsUtc - z->offset);
    if (at && at->name == name) return at->offset;
  }
  return firstOffset;
}

// Expects seconds already shifted by the zone's offset; it applies none itself.
CivilTime civilFromUnix(std::int64_t seconds, std::uint32_t nanos) {
  std::int64_t days = floorDiv(seconds, kSecondsPerDay);
  std::int64_t rem = seconds - days * kSecondsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nanosecond = nanos;
  return c;
}

// The sign is written apart so that the padding counts digits only: year 1 gives 0001 and -5 gives
// -0005.
std::string formatYear(int year) {
  if (year < 0) return fmt::format("-{:04}", -year);
  return fmt::format("{:04}", year);
}

// Works on the absolute value, as a negative one would put a sign on both parts: -12600 gives
// -0330. Seconds in an offset are dropped.
std::string formatOffset(std::int32_t offset) {
  char sign = offset < 0 ? '-' : '+';
  std::int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}

std::string zoneText(const TimeZone& z) { return z.name.empty() ? formatOffset(z.offset) : z.name; }

// "2021-06-15 14:30:00" then sep then the zone.
std::string formatWithZone(const ElexonTime& t, char sep) {
  TimeZone z = t.ZoneAt();
  CivilTime c = civilFromUnix(t.Unix() + z.offset, t.Nanosecond());
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{}{}", formatYear(c.year), c.month, c.day, c.hour,
                     c.minute, c.second, sep, zoneText(z));
}

// Input quoted for an error text, cut short when long.
std::string quoted(std::string_view s) {
  // The limit counts input bytes, so escapes can make the quoted text longer. A line feed comes
  // out as \x0a, which keeps the error on one line.
  constexpr std::size_t kMax = 80;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  if (s.size() > kMax) out += "...";
  out += '"';
  return out;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Reads one text form field by field.
class TimestampParser {
 public:
  explicit TimestampParser(std::string_view input) : input_(input), rest_(input) {}

  Result<ElexonTime> Parse(bool zoned) {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    // The chain stops at the first field that does not fit. That call has set element_ and left
    // rest_ at the offending text, which is what fail() reports.
    if (!number(4, 4, year, "year") || !literal('-', "\"-\" after the year") ||
        !number(2, 2, month, "month") || !literal('-', "\"-\" after the month") ||
        !number(2, 2, day, "day") || !literal(' ', "\" \" after the day") || !number(1, 2, hour, "hour") ||
        !literal(':', "\":\" after the hour") || !number(2, 2, minute, "minute") ||
        !literal(':', "\":\" after the minute") || !number(2, 2, second, "second")) {
      return fail();
    }
    if (!rest_.empty() && rest_[0] == '.') {
      std::size_t n = 1;
      while (n < rest_.size() && IsAsciiDigit(rest_[n])) ++n;
      std::size_t digits = n - 1;
      // Nine digits at most also keep v within 32 bits.
      if (digits < 1 || digits > 9) return failElement("fraction of a second (one to nine digits)");
      std::uint32_t v = 0;
      for (std::size_t i = 1; i < n; ++i) v = v * 10 + static_cast<std::uint32_t>(rest_[i] - '0');
      // Scales to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times, giving
      // 500000000.
      for (std::size_t i = digits; i < 9; ++i) v *= 10;
      nanos = v;
      rest_.remove_prefix(n);
    }
    // Ranges are checked only once date, time and fraction have the right form, so a malformed
    // text is reported as such first. A leap second, written 60, is refused.
    if (month < 1 || month > 12) return failRange("month");
    if (hour > 23) return failRange("hour");
    if (minute > 59) return failRange("minute");
    if (second > 59) return failRange("second");
    year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years, so 2021-02-29 fails here. It has to precede the
    // conversion to sys_days, which needs a valid date to give a meaningful result.
    if (day < 1 || !ymd.ok()) return failRange("day");
    const std::int64_t wall = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * kSecondsPerDay +
                              hour * 3600 + minute * 60 + second;
    if (!zoned) {
      if (!rest_.empty()) return failExtra();
      return ElexonTime(wall, nanos, TimeZone::Utc());
    }
    if (!literal(':', "\":\" before the zone")) return fail();
    return zone(wall, nanos);
  }

 private:
  // Resolves the zone text in order: UTC, then a name the local zone bears, then the written
  // offset. A plain "GMT" is too short for the offset branch and is treated as an abbreviation.
  Result<ElexonTime> zone(std::int64_t wall, std::uint32_t nanos) {
    std::string_view z = rest_;
    if (z == "UTC") return ElexonTime(wall, nanos, TimeZone::Utc());
    std::optional<std::int32_t> hours;  // a written hour offset
    if (z.starts_with("GMT") && z.size() > 3) {
      hours = signedHours(z.substr(3));
      if (!hours) return failElement("zone (GMT offset of -23 to +23 hours)");
    } else if (!z.empty() && (z[0] == '+' || z[0] == '-')) {
      hours = signedHours(z);
      if (!hours) return failElement("zone (offset of -23 to +23 hours)");
    } else if (!isAbbreviation(z)) {
      return failElement("zone");
    }
    // Comes before the written offset because libc names some zones by number, such as "+03"; a
    // match yields the local zone rather than a fixed one.
    if (auto local = lookupLocalName(z, wall)) {
      return ElexonTime(wall - *local, nanos, TimeZone::Local());
    }
    // An abbreviation the local zone does not bear counts as offset 0, with its name kept. "GMT+3"
    // at 12:00 gives 10800 and so 09:00 UTC.
    std::int32_t offset = hours ? *hours * 3600 : 0;
    return ElexonTime(wall - offset, nanos, TimeZone::Fixed(std::string(z), offset));
  }

  // Sign and one or two digits, at most 23.
  static std::optional<std::int32_t> signedHours(std::string_view s) {
    if (s.size() < 2 || s.size() > 3 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    std::int32_t v = 0;
    for (char c : s.substr(1)) {
      if (!IsAsciiDigit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 23) return std::nullopt;
    return s[0] == '-' ? -v : v;
  }

  // Three to five capital letters; four and five letter ones end in T.
  static bool isAbbreviation(std::string_view s) {
    if (s.size() < 3 || s.size() > 5) return false;
    for (char c : s) {
      if (!isUpper(c)) return false;
    }
    return s.size() == 3 || s.back() == 'T';
  }

  // Takes digits up to maxDigits and leaves any further ones for the next step: a year written
  // 12021 reads as 1202, and the missing "-" is then reported at the final 1. On failure neither
  // rest_ nor out changes.
  bool number(std::size_t minDigits, std::size_t maxDigits, std::int64_t& out, const char* element) {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < maxDigits && n < rest_.size() && IsAsciiDigit(rest_[n])) {
      v = v * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < minDigits) {
      element_ = element;
      return false;
    }
    out = v;
    rest_.remove_prefix(n);
    return true;
  }

  bool literal(char c, const char* element) {
    if (rest_.empty() || rest_[0] != c) {
      element_ = element;
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }

  std::unexpected<Error> fail() const {
    return Failf("parsing time {}: cannot parse {} as {}", quoted(input_), quoted(rest_), element_);
  }
  std::unexpected<Error> failElement(const char* element) {
    element_ = element;
    return fail();
  }
  // Leaves rest_ out of the message, since parsing has already moved past the field at fault.
  std::unexpected<Error> failRange(const char* element) const {
    return Failf("parsing time {}: {} out of range", quoted(input_), element);
  }
  std::unexpected<Error> failExtra() const {
    return Failf("parsing time {}: extra text: {}", quoted(input_), quoted(rest_));
  }

  // Stays whole for error texts, while rest_ shrinks as fields are read.
  std::string_view input_;
  std::string_view rest_;
  const char* element_ = "";
};

}  // namespace

// Carries whole seconds out of the nanoseconds, so nanos_ stays below one billion: 1500000000 adds
// one second and leaves 500000000.
ElexonTime::ElexonTime(std::int64_t unixSeconds, std::uint32_t nanosecond, TimeZone zone)
    : seconds_(unixSeconds + nanosecond / 1'000'000'000), nanos_(nanosecond % 1'000'000'000), zone_(std::move(zone)) {}

ElexonTime ElexonTime::FromSysTime(sys_time<nanoseconds> t, TimeZone zone) {
  // Floors rather than truncates, so the remainder is never negative and fits the unsigned cast:
  // half a second before 1970 becomes second -1 plus 500000000.
  auto secs = floor<seconds>(t);
  auto ns = t - secs;
  return ElexonTime(secs.time_since_epoch().count(), static_cast<std::uint32_t>(ns.count()), std::move(zone));
}

std::int64_t ElexonTime::UnixNano() const {
  // Unsigned arithmetic wraps where signed overflow would be undefined. 64 bits of nanoseconds
  // reach only from about 1677 to 2262, so a time in year 1 gives a wrapped value, not a true
  // count.
  std::uint64_t v = static_cast<std::uint64_t>(seconds_) * 1'000'000'000ULL + nanos_;
  return static_cast<std::int64_t>(v);
}

TimeZone ElexonTime::ZoneAt() const {
  if (!zone_.local) return zone_;
  // Where libc cannot represent the instant, UTC stands in, so formatting still works.
  if (auto z = localZoneAt(seconds_)) return *z;
  return TimeZone::Utc();
}

CivilTime ElexonTime::Civil() const { return civilFromUnix(seconds_ + ZoneAt().offset, nanos_); }

// Compares instants only, so the zone plays no part. Both sides wrap alike, which keeps the
// default value equal to itself.
bool ElexonTime::IsSet() const { return UnixNano() != ElexonTime().UnixNano(); }

Status ElexonTime::UnmarshalJSON(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  // With the quotes gone, null and "null" look the same and both give the default value.
  return UnmarshalText(raw);
}

Status ElexonTime::UnmarshalText(std::string_view raw) {
  if (raw == "null") {
    *this = ElexonTime();
    return Ok();
  }
  // The zoned attempt's error is dropped, and a failure reports the plain form's instead: a bad
  // zone therefore shows up as extra text after the seconds.
  if (auto zoned = ParseTimestamp(raw)) {
    *this = std::move(*zoned);
    return Ok();
  }
  auto plain = ParseTimestampWithoutTimeZone(raw);
  if (!plain) {
    *this = ElexonTime();
    return Fail(plain.error());
  }
  *this = std::move(*plain);
  return Ok();
}

std::string ElexonTime::MarshalJSON() const {
  if (!IsSet()) return "null";
  return "\"" + FormatTimestamp(*this) + "\"";
}

Status ElexonTime::Scan(const DbValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    *this = ElexonTime();
    return Ok();
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    // Only the zoned form is accepted here; there is no second attempt without a zone as in
    // UnmarshalText.
    auto parsed = ParseTimestamp(*text);
    if (!parsed) {
      *this = ElexonTime();
      return Fail(parsed.error());
    }
    *this = std::move(*parsed);
    return Ok();
  }
  // Unlike text that fails to parse, a value of another type leaves the object unchanged.
  return Fail("invalid type for ElexonTime");
}

std::string ElexonTime::Value() const { return formatWithZone(*this, ' '); }

Result<ElexonTime> ParseTimestamp(std::string_view text) { return TimestampParser(text).Parse(true); }

Result<ElexonTime> ParseTimestampWithoutTimeZone(std::string_view text) {
  return TimestampParser(text).Parse(false);
}

// The colon is the separator ParseTimestamp requires before a zone, whereas Value writes a space
// there.
std::string FormatTimestamp(const ElexonTime& t) { return formatWithZone(t, ':'); }

std::string FormatLocalTime(sys_time<nanoseconds> t) {
  ElexonTime local = ElexonTime::FromSysTime(t, TimeZone::Local());
  TimeZone z = local.ZoneAt();
  CivilTime c = civilFromUnix(local.Unix() + z.offset, local.Nanosecond());
  std::string fraction;
  if (c.nanosecond != 0) {
    // Nine padded digits keep the place value, and trailing zeros are then trimmed: 120000000
    // becomes .12. The trimming stops before the point because the fraction is not zero.
    fraction = fmt::format(".{:09}", c.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", formatYear(c.year), c.month, c.day, c.hour,
                     c.minute, c.second, fraction, formatOffset(z.offset), zoneText(z));
}

}  // namespace voltarine::transform
