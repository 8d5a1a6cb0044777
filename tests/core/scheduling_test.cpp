#include "core/scheduling.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace voltarine {
namespace {

TEST(SchedulingTest, BatchPolicyAppliesToTheCallingThreadOnly) {
  const int before = sched_getscheduler(0);
  int inThread = -1, otherThread = -1;
  std::thread fed([&] {
    ASSERT_TRUE(RunAsBatchThread());
    inThread = sched_getscheduler(0);
    // A thread started from a batch thread inherits its policy.
    std::thread child([&] { otherThread = sched_getscheduler(0); });
    child.join();
  });
  fed.join();
  EXPECT_EQ(inThread, SCHED_BATCH);
  EXPECT_EQ(otherThread, SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), before);  // the caller's thread is untouched
  EXPECT_NE(before, SCHED_BATCH);
}

}  // namespace
}  // namespace voltarine
