#include "core/task.h"

#include <mutex>

namespace voltarine {

// Start and Stop meet here: whichever comes second sees the other's mark.
struct Task::LoopState {
  std::mutex mu;
  bool started = false;  // guarded by mu: Start() has begun the loop
  bool stopped = false;  // guarded by mu: Stop() has been called
};

std::shared_ptr<Task::LoopState> Task::MakeLoopState() { return std::make_shared<LoopState>(); }

void Task::Start() {
  bool stopped = false;
  {
    std::lock_guard lock(loop->mu);
    stopped = loop->stopped;
    loop->started = !stopped;
  }
  while (!stopped) {
    std::size_t which = WaitAny(std::stop_token{}, ticker->C(), *controlChan);
    if (which == 0) {
      std::optional<Ticker::Clock::time_point> tick;
      if (ticker->C().TryReceive(tick) == ReceiveState::kValue) work();
      continue;
    }
    std::optional<bool> value;
    controlChan->TryReceive(value);
    break;
  }
  // A later Stop() must not wait for a loop that is gone.
  controlChan->Close();
}

void Task::Stop() {
  if (ticker) ticker->Stop();
  {
    std::lock_guard lock(loop->mu);
    loop->stopped = true;
    if (!loop->started) return;  // a Start() still to come sees the mark and returns
  }
  controlChan->Send(true);  // fails at once when the loop already ended
}

Result<Task> MakeTask(std::chrono::nanoseconds interval, std::function<void()> work) {
  auto ticker = Ticker::New(interval);
  if (!ticker) return std::unexpected(ticker.error());
  Task task;
  task.ticker = *ticker;
  task.controlChan = std::make_shared<Channel<bool>>(0);
  task.work = std::move(work);
  return task;
}

}  // namespace voltarine
