#include "core/ticker.h"

namespace voltarine {

Result<std::shared_ptr<Ticker>> Ticker::New(std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    return Failf("non-positive interval for ticker: {}ns", interval.count());
  }
  return std::shared_ptr<Ticker>(new Ticker(interval));
}

Ticker::Ticker(std::chrono::nanoseconds interval)
    : interval_(interval),
      start_(Clock::now()),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  thread_.request_stop();
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Ticker::Run(std::stop_token stop) {
  auto next = start_ + interval_;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (cv_.wait_until(lock, stop, next, [] { return false; })) break;
    if (stop.stop_requested()) break;
    auto now = Clock::now();
    ticks_.TrySend(now);  // dropped while a tick is still waiting
    // Missed ticks are not made up: the next one is the first due after now.
    while (next <= now) next += interval_;
  }
}

}  // namespace voltarine
