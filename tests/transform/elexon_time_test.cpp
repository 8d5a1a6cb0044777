// Elexon timestamps: the feed's text forms read and written under the local
// zones that matter (British time and UTC), JSON and database round trips.
#include "transform/elexon_time.h"

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace voltarine::transform {
namespace {

using namespace std::chrono;

// Sets the process's local zone for one test and restores it afterwards.
class LocalZone {
 public:
  // The old value is copied before setenv, since the pointer from getenv may no longer be valid
  // once the variable changes. tzset makes the C library take up the new zone. The setting belongs
  // to the whole process, so tests that use it must not overlap on several threads.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again and not set to an empty string, because an
  // empty TZ is not the same as none. The final tzset is needed in both branches, or the C library
  // would keep the test's zone.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

constexpr std::int64_t k20210615_1430 = 1623767400;  // 2021-06-15 14:30:00 UTC
constexpr std::int64_t k20210115_1200 = 1610712000;  // 2021-01-15 12:00:00 UTC

// A test name spelt from a case's own text: letters and digits stay, '+' is
// "plus", '.' "dot", a double quote "Q", a tab "tab", anything else '_'.
std::string CaseName(std::string_view text) {
  // GoogleTest wants parameter names that are not empty, are unique and use only letters, digits
  // and underscores. Spelling out some signs keeps similar inputs apart: a trailing "GMT+" ends in
  // "GMTplus", while "GMT " ends in "GMT_". Inputs that differ only in characters mapped to '_'
  // would still collide.
  std::string name;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += c;
    } else if (c == '+') {
      name += "plus";
    } else if (c == '.') {
      name += "dot";
    } else if (c == '"') {
      name += "Q";
    } else if (c == '\t') {
      name += "tab";
    } else {
      name += '_';
    }
  }
  // Covers the case whose input is the empty string, which would otherwise have no name.
  return name.empty() ? "empty" : name;
}

// The zone's own part of a TZ name: "London" of "Europe/London".
std::string_view ZoneName(std::string_view tz) { return tz.substr(tz.rfind('/') + 1); }

// The value and zoned forms differ in the character before the zone: a space in the first, a colon
// in the second.
struct ZoneCase {
  const char* tz;
  const char* input;
  std::int64_t unix;   // expected instant
  const char* value;   // expected database form
  const char* zoned;   // expected zoned form
};

class ZoneRules : public ::testing::TestWithParam<ZoneCase> {};

// The local zone has to be in place before parsing and stay until the last check, since it decides
// what GMT and BST mean. The written form need not equal the input: under Europe/London
// "14:30:00:GMT" in June comes back as "15:30:00:BST", the same instant.
TEST_P(ZoneRules, ReadsZoneAndWritesItBack) {
  const ZoneCase& c = GetParam();
  LocalZone zone(c.tz);
  auto t = ParseTimestamp(c.input);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Unix(), c.unix);
  EXPECT_EQ(t->Value(), c.value);
  EXPECT_EQ(FormatTimestamp(*t), c.zoned);
}

// A signed offset means ahead of UTC when positive: 15:30 at GMT+1 and 17:30 at +03 are both 14:30
// UTC. An abbreviation the local zone does not have, such as CEST or EST here, keeps its name but
// counts as offset zero. The hour may have one digit on input and is written with two: 9:30 GMT is
// five hours before 14:30 and shows as 10:30 BST. Names join zone and input because the same input
// appears under both zones.
INSTANTIATE_TEST_SUITE_P(
    LocalZones, ZoneRules,
    ::testing::Values(
        // British machine: GMT and BST are the local zone's, the value shows
        // the local abbreviation in effect at its instant.
        ZoneCase{"Europe/London", "2021-06-15 14:30:00:GMT", k20210615_1430, "2021-06-15 15:30:00 BST",
                 "2021-06-15 15:30:00:BST"},
        ZoneCase{"Europe/London", "2021-06-15 15:30:00:BST", k20210615_1430, "2021-06-15 15:30:00 BST",
                 "2021-06-15 15:30:00:BST"},
        ZoneCase{"Europe/London", "2021-01-15 12:00:00:GMT", k20210115_1200, "2021-01-15 12:00:00 GMT",
                 "2021-01-15 12:00:00:GMT"},
        // BST in winter: not in effect, still the summer zone's offset.
        ZoneCase{"Europe/London", "2021-01-15 13:00:00:BST", k20210115_1200, "2021-01-15 12:00:00 GMT",
                 "2021-01-15 12:00:00:GMT"},
        ZoneCase{"Europe/London", "2021-06-15 14:30:00:UTC", k20210615_1430, "2021-06-15 14:30:00 UTC",
                 "2021-06-15 14:30:00:UTC"},
        ZoneCase{"Europe/London", "2021-06-15 15:30:00:GMT+1", k20210615_1430, "2021-06-15 15:30:00 GMT+1",
                 "2021-06-15 15:30:00:GMT+1"},
        ZoneCase{"Europe/London", "2021-06-15 12:30:00:GMT-2", k20210615_1430, "2021-06-15 12:30:00 GMT-2",
                 "2021-06-15 12:30:00:GMT-2"},
        ZoneCase{"Europe/London", "2021-06-15 17:30:00:+03", k20210615_1430, "2021-06-15 17:30:00 +03",
                 "2021-06-15 17:30:00:+03"},
        ZoneCase{"Europe/London", "2021-06-15 14:30:00:CEST", k20210615_1430, "2021-06-15 14:30:00 CEST",
                 "2021-06-15 14:30:00:CEST"},
        ZoneCase{"Europe/London", "2021-06-15 14:30:00:EST", k20210615_1430, "2021-06-15 14:30:00 EST",
                 "2021-06-15 14:30:00:EST"},
        ZoneCase{"Europe/London", "2021-06-15 9:30:00:GMT", k20210615_1430 - 5 * 3600,
                 "2021-06-15 10:30:00 BST", "2021-06-15 10:30:00:BST"},
        // Before 1900, where mktime cannot help.
        ZoneCase{"Europe/London", "1850-03-01 12:00:00:GMT", -3781684800, "1850-03-01 12:00:00 GMT",
                 "1850-03-01 12:00:00:GMT"},
        // UTC machine: no GMT or BST of its own, so fixed zones at offset zero.
        ZoneCase{"UTC", "2021-06-15 14:30:00:GMT", k20210615_1430, "2021-06-15 14:30:00 GMT",
                 "2021-06-15 14:30:00:GMT"},
        ZoneCase{"UTC", "2021-06-15 14:30:00:BST", k20210615_1430, "2021-06-15 14:30:00 BST",
                 "2021-06-15 14:30:00:BST"},
        ZoneCase{"UTC", "2021-06-15 14:30:00:UTC", k20210615_1430, "2021-06-15 14:30:00 UTC",
                 "2021-06-15 14:30:00:UTC"},
        ZoneCase{"UTC", "2021-06-15 15:30:00:GMT+1", k20210615_1430, "2021-06-15 15:30:00 GMT+1",
                 "2021-06-15 15:30:00:GMT+1"},
        ZoneCase{"UTC", "1850-03-01 12:00:00:UTC", -3781684800, "1850-03-01 12:00:00 UTC",
                 "1850-03-01 12:00:00:UTC"},
        ZoneCase{"UTC", "2020-02-29 23:59:59:UTC", 1583020799, "2020-02-29 23:59:59 UTC",
                 "2020-02-29 23:59:59:UTC"}),
    [](const auto& info) { return CaseName(std::string(ZoneName(info.param.tz)) + " " + info.param.input); });

struct BadCase {
  const char* input;
  const char* fragment;  // part of the error naming what failed
};

class BadZonedForm : public ::testing::TestWithParam<BadCase> {};

// Two things are required of the error: the fragment for the part that failed, and the words
// "parsing time" that show it came from reading a timestamp.
TEST_P(BadZonedForm, IsAnErrorNamingTheInput) {
  LocalZone zone("Europe/London");
  const BadCase& c = GetParam();
  auto t = ParseTimestamp(c.input);
  ASSERT_FALSE(t) << FormatTimestamp(*t);
  EXPECT_NE(t.error().text().find(c.fragment), std::string::npos) << t.error().text();
  EXPECT_NE(t.error().text().find("parsing time"), std::string::npos) << t.error().text();
}

// The hour may have one or two digits, so "014" is read as 01 and fails on what follows it, while
// month and minute need exactly two. Days are checked against the month, so 29 February 2021 is
// refused, and so is second 60. A fraction needs one to nine digits: a bare dot and ten digits
// both fail. ABCD is refused although CEST passes in ZoneRules, so length alone does not decide
// about a zone name. The tab must show in the error as the escaped text \x09.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadZonedForm,
    ::testing::Values(BadCase{"", "year"}, BadCase{"2021-06-15", "\" \" after the day"},
                      BadCase{"2021-6-15 14:30:00:GMT", "month"}, BadCase{"21-06-15 14:30:00:GMT", "year"},
                      BadCase{"2021-06-15 14:30:00", "zone"}, BadCase{"2021-06-15 14:30:00:", "zone"},
                      BadCase{"2021-13-01 00:00:00:GMT", "month out of range"},
                      BadCase{"2021-00-01 00:00:00:GMT", "month out of range"},
                      BadCase{"2021-02-29 00:00:00:GMT", "day out of range"},
                      BadCase{"2021-04-31 00:00:00:GMT", "day out of range"},
                      BadCase{"2021-04-00 00:00:00:GMT", "day out of range"},
                      BadCase{"2021-06-15 24:00:00:GMT", "hour out of range"},
                      BadCase{"2021-06-15 14:60:00:GMT", "minute out of range"},
                      BadCase{"2021-06-15 14:30:60:GMT", "second out of range"},
                      BadCase{"2021-06-15 014:30:00:GMT", "after the hour"},
                      BadCase{"2021-06-15 14:3:00:GMT", "minute"},
                      BadCase{"2021-06-15 14:30:00.:GMT", "fraction"},
                      BadCase{"2021-06-15 14:30:00.1234567890:GMT", "fraction"},
                      BadCase{"2021-06-15 14:30:00:GMT ", "zone"}, BadCase{"2021-06-15 14:30:00:Gmt", "zone"},
                      BadCase{"2021-06-15 14:30:00:AB", "zone"}, BadCase{"2021-06-15 14:30:00:ABCD", "zone"},
                      BadCase{"2021-06-15 14:30:00:ABCDEF", "zone"},
                      BadCase{"2021-06-15 14:30:00:GMT+24", "zone"},
                      BadCase{"2021-06-15 14:30:00:GMT+", "zone"}, BadCase{"2021-06-15 14:30:00:+3a", "zone"},
                      BadCase{"2021-06-15 14:30:00:UTC+1", "zone"},
                      BadCase{"2021-06-15\t14:30:00:GMT", "\\x09"}),
    [](const auto& info) { return CaseName(info.param.input); });

// The fraction is scaled by its position: .250 is 250000000 ns and .000000001 is 1 ns, so leading
// zeros count. The text form leaves it out, which means that writing and reading back loses
// anything below a second.
TEST(ParseTimestamp, KeepsFractionButWritesWholeSeconds) {
  LocalZone zone("UTC");
  auto t = ParseTimestamp("2021-06-15 14:30:00.250:GMT");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Nanosecond(), 250'000'000u);
  EXPECT_EQ(FormatTimestamp(*t), "2021-06-15 14:30:00:GMT");
  auto nine = ParseTimestamp("2021-06-15 14:30:00.000000001:UTC");
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(nine->Nanosecond(), 1u);
}

// The local zone is British on purpose. In June a local reading of 14:30 would be 13:30 UTC, so
// matching the 14:30 UTC constant proves the local zone is ignored. A zone suffix, a date alone
// and a time without seconds are all refused.
TEST(ParseTimestampWithoutTimeZone, ReadsPlainFormAsUtc) {
  LocalZone zone("Europe/London");
  auto t = ParseTimestampWithoutTimeZone("2021-06-15 14:30:00");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Unix(), k20210615_1430);
  EXPECT_EQ(t->Location(), TimeZone::Utc());
  EXPECT_EQ(t->Value(), "2021-06-15 14:30:00 UTC");
  EXPECT_FALSE(ParseTimestampWithoutTimeZone("2021-06-15 14:30:00:GMT"));
  EXPECT_FALSE(ParseTimestampWithoutTimeZone("2021-06-15"));
  EXPECT_FALSE(ParseTimestampWithoutTimeZone("2021-06-15 14:30"));
}

// Unset is a particular instant, not a separate flag: a default object and one parsed from the
// text of year one compare equal, and neither is set.
TEST(ElexonTime, ZeroValueIsYearOneAndUnset) {
  ElexonTime zero;
  EXPECT_FALSE(zero.IsSet());
  EXPECT_EQ(zero.Civil(), (CivilTime{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(zero.Value(), "0001-01-01 00:00:00 UTC");
  EXPECT_EQ(zero.MarshalJSON(), "null");
  // The same instant read from text is the zero time too.
  auto parsed = ParseTimestamp("0001-01-01 00:00:00:UTC");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, zero);
  EXPECT_FALSE(parsed->IsSet());
  // One nanosecond past the zero time is enough to be set. The next line shows that Unix second 0
  // is an ordinary set time, so code must not take a zero Unix count for "no value".
  EXPECT_TRUE(ElexonTime(ElexonTime::kZeroUnixSeconds, 1, TimeZone::Utc()).IsSet());
  EXPECT_TRUE(ElexonTime(0, 0, TimeZone::Utc()).IsSet());
  // Set-ness compares 64-bit nanosecond counts, which wrap: the one instant
  // 2^64 ns after the zero time counts as unset too.
  EXPECT_FALSE(ElexonTime(ElexonTime::kZeroUnixSeconds + 18446744073, 709551616, TimeZone::Utc()).IsSet());
}

// raw is the JSON text as it arrives, its quotes included. The set and value fields are also
// checked for refused input.
struct JsonCase {
  const char* raw;
  bool ok;
  bool set;
  const char* value;  // database form afterwards
};

class UnmarshalJson : public ::testing::TestWithParam<JsonCase> {};

// The target starts with a real time, so a call that left it alone would be noticed. On failure
// the time must not keep its old value: it has to read as the zero time.
TEST_P(UnmarshalJson, FillsTimestamp) {
  LocalZone zone("UTC");
  const JsonCase& c = GetParam();
  ElexonTime t(k20210615_1430, 0, TimeZone::Utc());  // overwritten in every case
  Status s = t.UnmarshalJSON(c.raw);
  EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text());
  EXPECT_EQ(t.IsSet(), c.set);
  EXPECT_EQ(t.Value(), c.value);
}

// null counts as a valid unset time with or without quotes, but an empty string is an error. Both
// the plain form and the zoned form are accepted; the plain one is taken as UTC. Doubled quotes
// around the text are tolerated, as the BST case shows. The bare number 42 fails because it is no
// timestamp text.
INSTANTIATE_TEST_SUITE_P(
    Values, UnmarshalJson,
    ::testing::Values(JsonCase{"null", true, false, "0001-01-01 00:00:00 UTC"},
                      JsonCase{"\"null\"", true, false, "0001-01-01 00:00:00 UTC"},
                      JsonCase{"\"\"", false, false, "0001-01-01 00:00:00 UTC"},
                      JsonCase{"\"2021-06-15\"", false, false, "0001-01-01 00:00:00 UTC"},
                      JsonCase{"\"2021-06-15 14:30:00\"", true, true, "2021-06-15 14:30:00 UTC"},
                      JsonCase{"\"2021-06-15 14:30:00:GMT\"", true, true, "2021-06-15 14:30:00 GMT"},
                      JsonCase{"\"\"2021-06-15 14:30:00:BST\"\"", true, true, "2021-06-15 14:30:00 BST"},
                      JsonCase{"\"2021-06-15 14:30:00:XX\"", false, false, "0001-01-01 00:00:00 UTC"},
                      JsonCase{"42", false, false, "0001-01-01 00:00:00 UTC"}),
    [](const auto& info) { return CaseName(info.param.raw); });

// When the text fits neither form, the caller sees the error of the plain form. The second parse
// gets the same text without its JSON quotes, so the two messages can be compared exactly.
TEST(UnmarshalJson, ReturnsPlainFormError) {
  ElexonTime t;
  Status s = t.UnmarshalJSON("\"2021-06-15 14:30:00:XX\"");
  ASSERT_FALSE(s);
  auto plain = ParseTimestampWithoutTimeZone("2021-06-15 14:30:00:XX");
  ASSERT_FALSE(plain);
  EXPECT_EQ(s.error().text(), plain.error().text());
}

// The JSON text carries the local zone's form, here BST and one hour later on the clock than the
// input. Reading it back under the same zone must give the same instant, so the zone has to stay
// in place for both steps.
TEST(MarshalJson, RoundTripsThroughUnmarshal) {
  LocalZone zone("Europe/London");
  auto t = ParseTimestamp("2021-06-15 14:30:00:GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->MarshalJSON(), "\"2021-06-15 15:30:00:BST\"");
  ElexonTime back;
  ASSERT_TRUE(back.UnmarshalJSON(t->MarshalJSON()));
  EXPECT_TRUE(back.Equal(*t));
}

// The steps share one variable, which is put back to a known state before a check that depends on
// it. It starts as a real time when the result should be unset, and as the zero time when a value
// should arrive, so that a call doing nothing would fail.
TEST(Scan, ByKindOfDatabaseValue) {
  LocalZone zone("UTC");
  const ElexonTime start(k20210615_1430, 0, TimeZone::Utc());

  ElexonTime t = start;
  // An empty database value is accepted and clears the time; it is not an error.
  EXPECT_TRUE(t.Scan(DbValue{}));
  EXPECT_FALSE(t.IsSet());

  t = ElexonTime();
  ASSERT_TRUE(t.Scan(DbValue{std::string("2021-01-15 12:00:00:UTC")}));
  EXPECT_EQ(t.Unix(), k20210115_1200);

  // Plain form is not accepted from the database; the value is then zero.
  t = start;
  EXPECT_FALSE(t.Scan(DbValue{std::string("2021-06-15 14:30:00")}));
  EXPECT_FALSE(t.IsSet());

  // These kinds are refused even where they could be read as a time: the integer and the time
  // point both stand for the same instant as start. Unlike unreadable text, which clears the
  // target, a wrong kind must leave it as it was.
  for (const DbValue& other : {DbValue{std::int64_t{1623767400}}, DbValue{1.5}, DbValue{true},
                               DbValue{sys_time<nanoseconds>{seconds{1623767400}}}}) {
    t = start;
    Status s = t.Scan(other);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "invalid type for ElexonTime");
    EXPECT_EQ(t, start);  // left unchanged
  }
}

// at counts nanoseconds, and the constants in whole seconds convert to it implicitly because
// nothing is lost. Adding milliseconds or nanoseconds to them works for the same reason.
struct LocalTimeCase {
  const char* tz;
  sys_time<nanoseconds> at;
  const char* text;
};

class FormatLocal : public ::testing::TestWithParam<LocalTimeCase> {};

// The function takes no zone argument, so the result depends on the process's local zone, which
// must be set before the call.
TEST_P(FormatLocal, DefaultTextForm) {
  const LocalTimeCase& c = GetParam();
  LocalZone zone(c.tz);
  EXPECT_EQ(FormatLocalTime(c.at), c.text);
}

constexpr sys_seconds kJune17{seconds{1623924930}};    // 2021-06-17 10:15:30 UTC
constexpr sys_seconds kJanuary17{seconds{1610878530}};  // 2021-01-17 10:15:30 UTC

// Trailing zeros of a fraction are dropped and a whole second has no fraction: 250 ms is written
// ".25", 1 ns as ".000000001". The offset and abbreviation are those in effect at the instant, so
// London gives +0100 BST in June and +0000 GMT in January. One second before the epoch must give
// 23:59:59 on the last day of 1969, which checks that negative counts round down to the right day.
INSTANTIATE_TEST_SUITE_P(
    Zones, FormatLocal,
    ::testing::Values(LocalTimeCase{"Europe/London", kJune17, "2021-06-17 11:15:30 +0100 BST"},
                      LocalTimeCase{"Europe/London", kJune17 + milliseconds{250},
                                    "2021-06-17 11:15:30.25 +0100 BST"},
                      LocalTimeCase{"Europe/London", kJanuary17 + nanoseconds{1},
                                    "2021-01-17 10:15:30.000000001 +0000 GMT"},
                      LocalTimeCase{"UTC", kJune17, "2021-06-17 10:15:30 +0000 UTC"},
                      LocalTimeCase{"America/New_York", kJanuary17, "2021-01-17 05:15:30 -0500 EST"},
                      LocalTimeCase{"UTC", sys_seconds{seconds{-1}}, "1969-12-31 23:59:59 +0000 UTC"}),
    [](const auto& info) { return CaseName(std::string(ZoneName(info.param.tz)) + " " + info.param.text); });

}  // namespace
}  // namespace voltarine::transform
