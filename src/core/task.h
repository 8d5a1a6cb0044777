// A periodic task: runs its work at every tick of its ticker, on the worker
// that called Start(), until it is told to stop.
//
// Whoever makes a task fills its three fields; the first run follows the first
// tick, one interval after the ticker was made (a task started late runs at
// once, since one tick is already waiting). Start() runs the loop and returns
// once a value (any value) was taken from controlChan; a tick and a stop value
// available at the same moment are taken in random order. Work that runs
// longer than the interval is followed at once by one more run (one waiting
// tick), never by a burst.
//
// Stop() stops the ticker, then puts true into controlChan and returns once
// the loop has taken it, so it waits for a running Work to end. It never waits
// forever: a second Stop(), or one after the loop ended, returns at once, and
// so does a Stop() that comes before Start(): it never waits for Start(), and
// a Start() that comes after it returns at once without running the work
// (the worker that runs Start() may be scheduled only after the task was
// already stopped).
//
// Thread safety: Start() on one worker, Stop() from another. Work runs only on
// the Start() worker, so two runs never overlap.
#pragma once

#include <functional>
#include <memory>

#include "core/channel.h"
#include "core/ticker.h"

namespace voltarine {

struct Task {
  std::shared_ptr<Ticker> ticker;
  std::shared_ptr<Channel<bool>> controlChan;
  std::function<void()> work;

  void Start();
  void Stop();

  // Loop bookkeeping shared by Start() and Stop(); made with the task.
  struct LoopState;
  std::shared_ptr<LoopState> loop = MakeLoopState();

 private:
  static std::shared_ptr<LoopState> MakeLoopState();
};

// A task with a new ticker of the given interval, a control channel of
// capacity 0 and the work; fails for an interval of zero or less.
[[nodiscard]] Result<Task> MakeTask(std::chrono::nanoseconds interval, std::function<void()> work);

}  // namespace voltarine
