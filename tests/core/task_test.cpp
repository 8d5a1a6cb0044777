#include "core/task.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace voltarine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WaitUntil;

TEST(TickerTest, RefusesNonPositiveIntervals) {
  EXPECT_FALSE(Ticker::New(0ns));
  EXPECT_FALSE(Ticker::New(-1s));
  EXPECT_TRUE(Ticker::New(1h));
}

TEST(TickerTest, KeepsAtMostOneUndeliveredTick) {
  auto t = Ticker::New(10ms);
  ASSERT_TRUE(t);
  // The first tick waits (a loaded machine may be slow to give the ticker
  // its turn); letting several intervals pass unread after it is the
  // behaviour under test.
  ASSERT_TRUE(WaitUntil([&] { return (*t)->C().size() > 0; }, 10s));
  std::this_thread::sleep_for(80ms);
  std::optional<Clock::time_point> tick;
  EXPECT_EQ((*t)->C().TryReceive(tick), ReceiveState::kValue);
  EXPECT_EQ((*t)->C().TryReceive(tick), ReceiveState::kEmpty);
  (*t)->Stop();
}

TEST(TaskTest, FirstRunComesOneIntervalAfterTheTimerWasMade) {
  std::atomic<int> runs{0};
  Clock::time_point first{};
  auto made = Clock::now();
  auto task = MakeTask(150ms, [&] {
    if (runs.load() == 0) first = Clock::now();  // written before the count that shows it
    runs++;
  });
  ASSERT_TRUE(task);
  std::thread loop([&] { task->Start(); });
  std::this_thread::sleep_for(60ms);  // time passing without a run is the behaviour under test
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return runs.load() > 0; }));
  EXPECT_GE(first - made, 140ms);
  task->Stop();
  loop.join();
}

TEST(TaskTest, LateStartRunsAtOnce) {
  std::atomic<int> runs{0};
  auto task = MakeTask(20ms, [&] { runs++; });
  ASSERT_TRUE(task);
  ASSERT_TRUE(WaitUntil([&] { return task->ticker->C().size() == 1; }));  // the first tick is due
  // No later tick can come, so a run can only be the waiting tick's, taken at once.
  task->ticker->Stop();
  std::thread loop([&] { task->Start(); });
  EXPECT_TRUE(WaitUntil([&] { return runs.load() > 0; }));
  task->Stop();
  loop.join();
}

TEST(TaskTest, LongWorkIsFollowedByOneRunNotABurst) {
  std::vector<Clock::time_point> starts;
  auto task = MakeTask(20ms, [&] {
    starts.push_back(Clock::now());
    if (starts.size() == 1) std::this_thread::sleep_for(130ms);  // misses ~6 ticks
  });
  ASSERT_TRUE(task);
  std::thread loop([&] { task->Start(); });
  std::this_thread::sleep_for(200ms);  // the window in which a burst would show
  task->Stop();
  loop.join();
  ASSERT_GE(starts.size(), 3u);
  EXPECT_LT(starts[1] - starts[0], 140ms);  // the waiting tick: at once after the long run
  // Missed ticks are not made up: the third run waits for a fresh tick.
  EXPECT_GE(starts[2] - starts[1], 5ms);
  // Over 200ms with a 130ms stall at most ~5 runs fit; a burst would give more.
  EXPECT_LE(starts.size(), 6u);
}

TEST(TaskTest, StopWaitsForARunningWork) {
  std::atomic<bool> inWork{false}, workDone{false};
  auto task = MakeTask(5ms, [&] {
    if (workDone) return;
    inWork = true;
    std::this_thread::sleep_for(100ms);  // a long run, for Stop to wait for
    workDone = true;
  });
  ASSERT_TRUE(task);
  std::thread loop([&] { task->Start(); });
  EXPECT_TRUE(WaitUntil([&] { return inWork.load(); }));
  task->Stop();
  EXPECT_TRUE(workDone.load());
  loop.join();
}

TEST(TaskTest, AnyControlValueEndsTheLoopAndLaterStopsReturn) {
  auto task = MakeTask(1h, [] {});
  ASSERT_TRUE(task);
  std::thread loop([&] { task->Start(); });
  EXPECT_TRUE(task->controlChan->Send(false));
  loop.join();
  task->Stop();  // loop gone: returns at once
  task->Stop();
  auto never = MakeTask(1h, [] {});
  ASSERT_TRUE(never);
  auto before = Clock::now();
  never->Stop();  // never started: returns at once
  EXPECT_LT(Clock::now() - before, 3s);
}

TEST(TaskTest, StartAfterStopReturnsAtOnceWithoutRunningTheWork) {
  // The shutdown race: the worker that runs Start() is scheduled only after
  // Stop() was called (a queue closed right after it was opened).
  std::atomic<int> runs{0};
  auto task = MakeTask(1ms, [&] { runs++; });
  ASSERT_TRUE(task);
  task->Stop();
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread loop([&] {
    task->Start();
    returned.set_value();
  });
  const bool prompt = done.wait_for(10s) == std::future_status::ready;
  if (!prompt) task->controlChan->Send(true);  // frees the stuck loop so the test ends
  loop.join();
  EXPECT_TRUE(prompt) << "Start() after Stop() kept running";
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace voltarine
