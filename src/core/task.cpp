#include "core/task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace voltarine {

struct Task::LoopState {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // guarded by mu
};

std::shared_ptr<Task::LoopState> Task::MakeLoopState() { return std::make_shared<LoopState>(); }

void Task::Start() {
  {
    std::lock_guard lock(loop->mu);
    loop->started = true;
    loop->cv.notify_all();
  }
  while (true) {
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
    std::unique_lock lock(loop->mu);
    if (!loop->cv.wait_for(lock, std::chrono::seconds(1), [&] { return loop->started; })) return;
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
