// The process's signal handlers (StopOnSignals), raised in this process: a
// SIGHUP never ends it, also once another handler of SIGHUP has come and gone
// (the message server's, which leaves the default action behind), and a
// SIGTERM asks for a stop.
#include <csignal>
#include <stop_token>

#include <gtest/gtest.h>

#include "app/stop_signals.h"
#include "support/wait.h"

namespace voltarine::app {
namespace {

TEST(StopOnSignalsTest, HangUpsNeverEndTheProcessAndTerminateAsksForAStop) {
  std::stop_source stop;
  Result<std::unique_ptr<StopOnSignals>> installed = StopOnSignals::Install(stop);
  ASSERT_TRUE(installed) << installed.error().text();
  // With the default action, either raise would end this test's process.
  ASSERT_EQ(std::raise(SIGHUP), 0);
  std::signal(SIGHUP, SIG_DFL);  // as Asio leaves it when its handler of SIGHUP goes
  (*installed)->HandleHangUpAgain();
  ASSERT_EQ(std::raise(SIGHUP), 0);
  EXPECT_FALSE(stop.stop_requested());

  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return stop.stop_requested(); }));
}

}  // namespace
}  // namespace voltarine::app
