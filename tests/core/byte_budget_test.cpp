// The byte budget: bytes in flight within a limit, one taker always served.
#include "core/byte_budget.h"

#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace voltarine {
namespace {

TEST(ByteBudgetTest, OneShareOfAnySizeAlwaysGoesThrough) {
  ByteBudget budget(100);
  std::optional<ByteBudget::Share> huge = budget.Take(1'000'000, {});
  ASSERT_TRUE(huge);
  huge.reset();
  std::optional<ByteBudget::Share> a = budget.Take(60, {});
  std::optional<ByteBudget::Share> b = budget.Take(40, {});  // exactly up to the limit
  EXPECT_TRUE(a && b);
}

TEST(ByteBudgetTest, ATakerPastTheLimitWaitsForBytesGivenBack) {
  ByteBudget budget(100);
  std::optional<ByteBudget::Share> held = budget.Take(80, {});
  ASSERT_TRUE(held);
  // While the 80 bytes are held, 30 more wait: a stop ends the wait with nothing.
  std::stop_source stopWaiting;
  auto refused = std::async(std::launch::async, [&] { return budget.Take(30, stopWaiting.get_token()); });
  stopWaiting.request_stop();
  EXPECT_FALSE(refused.get());
  // Given back, by the share's end, they go through.
  auto waiting = std::async(std::launch::async, [&] { return budget.Take(30, {}); });
  held.reset();
  std::optional<ByteBudget::Share> taken = waiting.get();
  EXPECT_TRUE(taken);
}

TEST(ByteBudgetTest, AMovedShareGivesItsBytesBackOnce) {
  ByteBudget budget(100);
  std::optional<ByteBudget::Share> first = budget.Take(100, {});
  ASSERT_TRUE(first);
  ByteBudget::Share moved = std::move(*first);
  first.reset();  // moved from: gives back nothing
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(budget.Take(1, stop.get_token()));  // still all in use
  moved = ByteBudget::Share();                      // given back by assignment
  EXPECT_TRUE(budget.Take(100, stop.get_token()));  // free again: taken at once, stopped or not
}

}  // namespace
}  // namespace voltarine
