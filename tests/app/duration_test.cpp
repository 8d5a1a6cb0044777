/*
 * Checks ParseDuration through two tables: accepted texts with their nanosecond count, and refused
 * texts with the exact error message. Each row runs under SCOPED_TRACE, so a failure names the
 * text that caused it.
 */
#include "app/duration.h"

#include <gtest/gtest.h>

namespace voltarine::app {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, ReadsUnitsAndSequences) {
  // Terms add up: 1h2m3s is 3,723 s, and 4ms5us6ns adds 4,005,006 ns. The two microsecond rows
  // differ only in code point, U+00B5 and U+03BC.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"100ms", 100'000'000},
      {"250ms", 250'000'000},
      {"1m30s", 90'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"0", 0},
      {"0s", 0},
      {"+2s", 2'000'000'000},
      {"3\u00b5s", 3'000},
      {"3\u03bcs", 3'000},
      {"1.000000001s", 1'000'000'001},
      {"9223372036854775807ns", INT64_MAX},
      {"2562047h", 2562047LL * 3'600'000'000'000},
  };
  for (const auto& [text, ns] : cases) {
    SCOPED_TRACE(text);
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->count(), ns);
  }
}

TEST(ParseDuration, RefusesMalformedTextsWithTheirReason) {
  // The limit is INT64_MAX ns: 2562047h leaves about 2,836.85 s of room, so a further 48m (2,880
  // s) overflows although each term fits alone.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1m30", "time: missing unit in duration \"1m30\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"10 s", "time: unknown unit \" s\" in duration \"10 s\""},
      {"ms", "time: invalid duration \"ms\""},
      {".s", "time: invalid duration \".s\""},
      {"-1s", "time: negative duration \"-1s\" is not allowed"},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"2562047h48m", "time: invalid duration \"2562047h48m\""},
      {"99999999999999999999999s", "time: invalid duration \"99999999999999999999999s\""},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto d = ParseDuration(text);
    // ASSERT, because error() may only be read when no value is present.
    ASSERT_FALSE(d.has_value()) << d->count();
    EXPECT_EQ(d.error().text(), error);
  }
}

}  // namespace
}  // namespace voltarine::app
