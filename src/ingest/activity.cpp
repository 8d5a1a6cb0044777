/*
 * Turns the loader's outcomes into paced log lines. Loaded only updates the counters and the
 * current run under mu_; Tick reads them, ends a quiet run or reports a long one, then writes the
 * summary when due. Run drives Tick about once a second until stop.
 */
#include "ingest/activity.h"

#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"

namespace voltarine::ingest {
namespace {

double Seconds(Activity::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Rate(std::uint64_t messages, Activity::Clock::duration over) {
  const double seconds = Seconds(over);
  return seconds > 0 ? static_cast<double>(messages) / seconds : 0.0;
}

}  // namespace

Activity::Activity(Settings settings) : settings_(std::move(settings)), lastSummary_(Clock::now()) {}

void Activity::Loaded(LoadOutcome outcome, Clock::time_point now) {
  std::lock_guard lock(mu_);
  switch (outcome) {
    case LoadOutcome::kStored:
    case LoadOutcome::kKeptUnknownFlow: ++counts_.stored; break;
    case LoadOutcome::kQuarantined: ++counts_.quarantined; break;
    case LoadOutcome::kAlreadyStored:
    case LoadOutcome::kAlreadyQuarantined: ++counts_.duplicates; break;
  }
  if (run_.active && now - run_.last >= kQuietAfter) run_.active = false;  // not ticked since
  // lastLine starts at the run's first message, so the first progress line waits a full
  // kProgressEvery.
  if (!run_.active) run_ = Drain{.active = true, .start = now, .last = now, .lastLine = now, .messages = 0, .said = false};
  ++run_.messages;
  run_.last = now;
}

void Activity::Tick(Clock::time_point now) {
  std::unique_lock lock(mu_);
  if (run_.active && now - run_.last >= kQuietAfter) {
    run_.active = false;
    if (run_.said) {
      // Measured to the last message, not to now, so the quiet wait does not dilute the rate: 1200
      // messages over 20 s give 60.0, even when told at 22 s.
      Logf(LogLevel::kNotice, "caught up: {} messages stored in {:.0f} s, {:.1f} messages/s", run_.messages,
           Seconds(run_.last - run_.start), Rate(run_.messages, run_.last - run_.start));
    }
  } else if (run_.active && now - run_.lastLine >= kProgressEvery) {
    run_.lastLine = now;
    run_.said = true;
    Logf("catching up: {} messages stored in {:.0f} s, {:.1f} messages/s", run_.messages,
         Seconds(now - run_.start), Rate(run_.messages, now - run_.start));
  }
  if (settings_.summaryInterval.count() <= 0 || now - lastSummary_ < settings_.summaryInterval) return;
  // Counts and start time are reset under one lock, so a message falls in one summary only.
  const Counts counts = std::exchange(counts_, Counts{});
  const auto over = now - std::exchange(lastSummary_, now);
  // Released before the backlog callback, so that Loaded need not wait for it.
  lock.unlock();
  const std::uint64_t backlog = settings_.subscriberBacklog ? settings_.subscriberBacklog() : 0;
  Logf("in the last {:.0f} s: {} messages stored, {} quarantined, {} already stored; {} waiting for subscribers; "
       "{:.1f} messages/s",
       Seconds(over), counts.stored, counts.quarantined, counts.duplicates, backlog,
       Rate(counts.stored + counts.quarantined + counts.duplicates, over));
}

void Activity::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false: wait_for returns false on timeout and on stop alike, and
  // stop_requested tells them apart.
  while (!cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) && !stop.stop_requested()) {
    Tick(Clock::now());
  }
}

}  // namespace voltarine::ingest
