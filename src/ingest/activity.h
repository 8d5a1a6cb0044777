// What the operator reads of the run's pace in the log: the progress of a
// backlog as it drains, and, with --quiet (no line per message on standard
// output), a summary every interval.
//
// Progress: a run of messages begins with the first message after the feed
// was quiet (at start, after a reconnection, after a pause) and lasts while
// messages keep coming, each within kQuietAfter of the one before. A run that
// lasts kProgressEvery gets a log line every kProgressEvery
// ("catching up: 1200 messages stored in 20 s, 60.0 messages/s") and, once
// the feed goes quiet, one more ("caught up: ..."). Neither feed tells how
// many messages wait at the broker, so the lines give the rate only. A short
// run, or a steady trickle, says nothing.
//
// Summary: every summaryInterval, one log line with what became of the
// messages since the previous one (stored, quarantined, already stored), the
// items waiting in subscribers' sub-queues and the rate ("in the last 60 s:
// 120 messages stored, 0 quarantined, 3 already stored; 0 waiting for
// subscribers; 2.1 messages/s").
//
// Threads: Loaded from the loader, Run on a worker of its own, Tick from
// whoever drives it in Run's place; the state is guarded by mu_. Nothing fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "ingest/telemetry.h"

namespace voltarine::ingest {

class Activity {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kQuietAfter{2};
  static constexpr std::chrono::seconds kProgressEvery{10};

  struct Settings {
    // Zero: no summaries (the per-message lines are printed).
    std::chrono::nanoseconds summaryInterval{0};
    // The items waiting in subscribers' sub-queues; may be empty.
    std::function<std::uint64_t()> subscriberBacklog;
  };

  explicit Activity(Settings settings);

  // A message the loader is done with.
  void Loaded(LoadOutcome outcome, Clock::time_point now = Clock::now());

  // Every second until stop: Tick.
  void Run(std::stop_token stop);

  // Writes the lines due at now: a run's progress or its end, the summary.
  void Tick(Clock::time_point now);

 private:
  struct Drain {
    bool active = false;
    Clock::time_point start, last, lastLine;
    std::uint64_t messages = 0;
    bool said = false;  // a progress line was written
  };
  struct Counts {
    std::uint64_t stored = 0, quarantined = 0, duplicates = 0;
  };

  // Constant after construction.
  const Settings settings_;

  std::mutex mu_;  // guards what follows
  Drain run_;
  Counts counts_;
  Clock::time_point lastSummary_;
};

}  // namespace voltarine::ingest
