/*
 * Checks how workers in a group share one stop token: a failing worker stops the others, a clean
 * finish does not, and a stop of the parent token is passed on.
 */
#include "core/worker_group.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace voltarine {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

TEST(WorkerGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  WorkerGroup group;
  std::atomic<bool> waiting{false}, sawCancel{false};
  group.Go([&](std::stop_token stop) -> Status {
    waiting = true;
    sawCancel = WaitUntil([&] { return stop.stop_requested(); });
    return Fail("second error, after the cancel");
  });
  group.Go([&](std::stop_token) -> Status {
    EXPECT_TRUE(WaitUntil([&] { return waiting.load(); }));  // fails only once the other one runs
    return Fail("first");
  });
  // The test relies on Wait outlasting both workers, since sawCancel is read right after it.
  Status s = group.Wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "first");
  EXPECT_TRUE(sawCancel.load());
}

TEST(WorkerGroupTest, SuccessLeavesTheTokenAloneAndParentStopReachesIt) {
  std::stop_source parent;
  WorkerGroup group(parent.get_token());
  group.Go([](std::stop_token) -> Status { return Ok(); });
  EXPECT_TRUE(group.Wait());
  // Checked before the parent stops, so the stop seen afterwards can be put down to the parent.
  EXPECT_FALSE(group.token().stop_requested());
  parent.request_stop();
  EXPECT_TRUE(group.token().stop_requested());
}

}  // namespace
}  // namespace voltarine
