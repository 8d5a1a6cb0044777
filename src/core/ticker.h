// A periodic timer that keeps at most one undelivered tick.
//
// The ticker fires every interval, counting from its creation. Each tick is
// offered to C(), a channel of capacity 1: while a tick waits there, later
// ticks are dropped, so a slow consumer gets one tick, never a burst. Stop()
// ends the ticks (a tick already waiting stays); the destructor stops too.
// Made by New(), which refuses an interval of zero or less.
//
// Thread safety: C() and Stop() may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/channel.h"
#include "core/result.h"

namespace voltarine {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  [[nodiscard]] static Result<std::shared_ptr<Ticker>> New(std::chrono::nanoseconds interval);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<Clock::time_point>& C() { return ticks_; }
  void Stop();

 private:
  explicit Ticker(std::chrono::nanoseconds interval);
  void Run(std::stop_token stop);

  const std::chrono::nanoseconds interval_;
  const Clock::time_point start_;
  Channel<Clock::time_point> ticks_{1};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last member: starts once the rest is built
};

}  // namespace voltarine
