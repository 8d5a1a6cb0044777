// Elexon timestamps.
//
// The BMRS feed writes points in time as "2021-06-15 14:30:00:GMT": date, time
// of day and a zone abbreviation joined to the seconds by a colon. ElexonTime
// is the type of every timestamp column of the flow records: it is read from
// the rows JSON (UnmarshalJSON), handed to the database as text (Value), can be
// filled from a database value (Scan) and written as JSON (MarshalJSON).
//
// A value is an instant with nanosecond precision (seconds since 1970 plus a
// sub-second part, so every year 0000-9999 of the feed's form fits, the zero
// time included) and the zone it is expressed in. The zero value, year 1
// January 1 00:00:00 UTC, stands for a missing timestamp (IsSet is false).
//
// Zones: an abbreviation that the machine's local zone bears (its standard or
// its summer zone) is read with that zone's offset and the value then carries
// the local zone, so it is written with the local abbreviation in effect at
// its instant (14:30 GMT in June on a London machine is "15:30:00 BST"). UTC
// is UTC; GMT+N / GMT-N and a bare +NN / -NN are N hours east of UTC under a
// fixed zone named as written; any other abbreviation (three to five capital
// letters, four and five letter ones ending in T) is a fixed zone with offset
// zero.
//
// Value type without shared state; safe to use from any thread. Parsing and
// formatting read the process's local time zone through libc (localtime_r),
// which is set up once at start and must not change while other threads parse.
// Parse failures are error values naming the input and the field that failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace voltarine::transform {

// The zone a point in time is expressed in.
struct TimeZone {
  std::string name;         // abbreviation; an empty name is written as +hhmm
  std::int32_t offset = 0;  // seconds east of UTC
  bool local = false;       // the machine's local zone: name and offset follow the instant

  static TimeZone Utc() { return {"UTC", 0, false}; }
  static TimeZone Local() { return {"Local", 0, true}; }
  static TimeZone Fixed(std::string name, std::int32_t offset) { return {std::move(name), offset, false}; }

  friend bool operator==(const TimeZone&, const TimeZone&) = default;
};

// Calendar fields of a point in time in some zone.
struct CivilTime {
  int year = 1;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// A value handed over by a database driver: NULL, text (or bytes), or another
// kind (integer, floating point, boolean, a point in time).
using DbValue = std::variant<std::monostate, std::string, std::int64_t, double, bool,
                             std::chrono::sys_time<std::chrono::nanoseconds>>;

class ElexonTime {
 public:
  // Seconds since 1970-01-01 00:00:00 UTC of the zero time (0001-01-01).
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  ElexonTime() = default;  // the zero time: unset
  ElexonTime(std::int64_t unixSeconds, std::uint32_t nanosecond, TimeZone zone);
  // The instant t expressed in zone.
  static ElexonTime FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t,
                                TimeZone zone = TimeZone::Utc());

  // --- The point in time ---
  std::int64_t Unix() const { return seconds_; }
  std::uint32_t Nanosecond() const { return nanos_; }
  // Nanoseconds since 1970, wrapping around on 64-bit overflow.
  std::int64_t UnixNano() const;
  const TimeZone& Location() const { return zone_; }
  // Name and offset of the zone in effect at this instant (for the local zone,
  // the local abbreviation of that moment).
  TimeZone ZoneAt() const;
  // Calendar fields in the value's own zone.
  CivilTime Civil() const;
  // Same instant, whatever the zones.
  bool Equal(const ElexonTime& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  // Same instant and same zone.
  friend bool operator==(const ElexonTime&, const ElexonTime&) = default;

  // --- The type's own operations ---
  // Fills the timestamp from the raw bytes of one JSON value: quotes are
  // stripped from both ends; "null" gives the zero time; otherwise the zoned
  // form, then the plain form, whose error is returned (the value is then the
  // zero time).
  [[nodiscard]] Status UnmarshalJSON(std::string_view raw);
  // The same for the text of a JSON string, already unquoted and holding no
  // quote itself.
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  // null for an unset value, else the zoned form in double quotes.
  std::string MarshalJSON() const;
  // False only for the zero time.
  bool IsSet() const;
  // Fills the timestamp from a database value: NULL gives the zero time; text
  // is read in the zoned form only (zero time and the parse error on failure);
  // any other kind fails with "invalid type for ElexonTime" and leaves the
  // value unchanged.
  [[nodiscard]] Status Scan(const DbValue& value);
  // The database form ("2021-06-15 14:30:00 GMT"); the zero time is
  // "0001-01-01 00:00:00 UTC", never NULL.
  std::string Value() const;

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::uint32_t nanos_ = 0;  // 0..999999999
  TimeZone zone_ = TimeZone::Utc();
};

// Reads the zoned form "2021-06-15 14:30:00:GMT" (one-digit hour and a
// fraction of one to nine digits after the seconds allowed).
[[nodiscard]] Result<ElexonTime> ParseTimestamp(std::string_view text);
// Reads the plain form "2021-06-15 14:30:00"; the result is in UTC.
[[nodiscard]] Result<ElexonTime> ParseTimestampWithoutTimeZone(std::string_view text);
// The zoned form in the value's own zone, whole seconds.
std::string FormatTimestamp(const ElexonTime& t);

// The default text form of a point in time in the machine's local zone:
// "2021-06-17 11:15:30 +0100 BST" (a fraction such as ".25" only when
// non-zero, trailing zeros dropped).
std::string FormatLocalTime(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace voltarine::transform
