// The log's progress and summary lines, driven by a clock the test sets.
#include "ingest/activity.h"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"

namespace voltarine::ingest {
namespace {

using namespace std::chrono_literals;
using Clock = Activity::Clock;

// The log lines written while run() runs, without their time stamps.
template <typename Run>
std::vector<std::string> LinesOf(Run run) {
  ::testing::internal::CaptureStderr();
  run();
  // This also ends the capture. Only one stderr capture can be active at a time, so run() must not
  // start its own.
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // Strips a leading stamp such as "2021/06/17 10:15:30 +0000 ", so that a line begins with its
  // level.
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} )");
  std::size_t at = 0;
  // Each line is expected to end in a newline, which end + 1 steps over: "a\nb\n" gives "a" and
  // "b" and stops with at = 4, the size of the text.
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(std::regex_replace(text.substr(at, end - at), stamp, ""));
    at = end + 1;
  }
  return lines;
}

TEST(ActivityTest, ABacklogDrainingSaysItsProgressEveryTenSecondsThenThatItCaughtUp) {
  SetLogFormat(LogFormat::kText);
  Activity activity({});
  // The real clock gives only a starting point; all later times are t0 plus an offset, so the test
  // never sleeps.
  const Clock::time_point t0 = Clock::now();
  const auto lines = LinesOf([&] {
    // 25 s of messages, ten a second, ticked every second as Run does.
    for (int tenth = 0; tenth < 250; ++tenth) {
      const auto now = t0 + tenth * 100ms;
      // The tick comes before the message of the same instant. At 10 s, tenth is 100 and messages
      // 0 to 99 are counted, hence exactly 100 in the first line; the other order would give 101.
      if (tenth % 10 == 0) activity.Tick(now);
      activity.Loaded(LoadOutcome::kStored, now);
    }
    // The last message came at 24.9 s. These six ticks without a message must yield the caught-up
    // line once, and no progress line at 30 s.
    for (int second = 25; second <= 30; ++second) activity.Tick(t0 + second * 1s);
  });
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO catching up: 100 messages stored in 10 s, 10.0 messages/s");
  EXPECT_EQ(lines[1], "INFO catching up: 200 messages stored in 20 s, 10.0 messages/s");
  EXPECT_EQ(lines[2], "NOTICE caught up: 250 messages stored in 25 s, 10.0 messages/s");
}

TEST(ActivityTest, AShortBurstOrATrickleSaysNothing) {
  SetLogFormat(LogFormat::kText);
  Activity activity({});
  const Clock::time_point t0 = Clock::now();
  const auto lines = LinesOf([&] {
    // The burst is over before the first progress line would be due at 10 s, and its end must pass
    // without a caught-up line too.
    for (int i = 0; i < 50; ++i) activity.Loaded(LoadOutcome::kStored, t0 + i * 100ms);  // 5 s
    for (int second = 5; second <= 10; ++second) activity.Tick(t0 + second * 1s);
    // One message every 3 s for a minute: each is a run of its own.
    for (int second = 12; second < 72; second += 3) {
      activity.Loaded(LoadOutcome::kStored, t0 + second * 1s);
      // Two ticks with no message between them separate one message from the next. Taken as a
      // single run, the 20 messages would span 57 s and progress lines would appear.
      activity.Tick(t0 + second * 1s + 1s);
      activity.Tick(t0 + second * 1s + 2s);
    }
  });
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

TEST(ActivityTest, TheSummaryCountsWhatBecameOfTheMessagesSinceTheLastOne) {
  SetLogFormat(LogFormat::kText);
  std::uint64_t backlog = 7;
  // The backlog is captured by reference and asked for through the callback, so a summary shows
  // its value at that time: 7 in the first line, 0 after the change below.
  Activity activity({.summaryInterval = 60s, .subscriberBacklog = [&] { return backlog; }});
  const Clock::time_point t0 = Clock::now();
  const auto lines = LinesOf([&] {
    // Six outcomes fold into three counts: the two stored and the kept unknown flow make 3 stored,
    // one is quarantined, and the two already-known ones make 2 already stored.
    const LoadOutcome outcomes[] = {LoadOutcome::kStored,        LoadOutcome::kStored,
                                    LoadOutcome::kKeptUnknownFlow, LoadOutcome::kQuarantined,
                                    LoadOutcome::kAlreadyStored, LoadOutcome::kAlreadyQuarantined};
    for (int i = 0; i < 6; ++i) activity.Loaded(outcomes[i], t0 + i * 5s);
    activity.Tick(t0 + 30s);  // not yet due
    activity.Tick(t0 + 60s);
    backlog = 0;
    activity.Loaded(LoadOutcome::kStored, t0 + 70s);
    activity.Tick(t0 + 120s);
    // No message came since the last summary, yet a line is still due, with its counts back at
    // zero.
    activity.Tick(t0 + 180s);
  });
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "INFO in the last 60 s: 3 messages stored, 1 quarantined, 2 already stored; 7 waiting for subscribers; "
            "0.1 messages/s");
  EXPECT_EQ(lines[1],
            "INFO in the last 60 s: 1 messages stored, 0 quarantined, 0 already stored; 0 waiting for subscribers; "
            "0.0 messages/s");
  EXPECT_EQ(lines[2],
            "INFO in the last 60 s: 0 messages stored, 0 quarantined, 0 already stored; 0 waiting for subscribers; "
            "0.0 messages/s");
}

}  // namespace
}  // namespace voltarine::ingest
