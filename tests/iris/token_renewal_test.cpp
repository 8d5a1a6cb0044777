// When the IRIS queue connection renews its token (RenewalDelay): in time
// before the token expires, and not so early that a short-lived token is
// fetched again and again.
#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "iris/token.h"

namespace voltarine::iris {
namespace {

using std::chrono::seconds;

TEST(TokenRenewalTest, DelayForTypicalAndShortLifetimes) {
  struct Case {
    seconds lifetime;
    seconds delay;
  };
  const Case cases[] = {
      {seconds(3599), seconds(2879)},  // IRIS's tokens: four fifths (earlier than five minutes before)
      {seconds(1800), seconds(1440)},  // four fifths
      {seconds(900), seconds(600)},    // five minutes before expiry
      {seconds(600), seconds(300)},    // five minutes before, which is halfway
      {seconds(300), seconds(150)},    // halfway: five minutes before would be at once
      {seconds(60), seconds(30)},
      {seconds(1), seconds(1)},
      {seconds(0), seconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenewalDelay(c.lifetime), c.delay) << "lifetime " << c.lifetime.count() << " s";
  }
}

TEST(TokenRenewalTest, EveryLifetimeIsRenewedBeforeExpiryAndNotBeforeHalfway) {
  for (long l = 2; l <= 4000; ++l) {
    const seconds delay = RenewalDelay(seconds(l));
    ASSERT_LT(delay, seconds(l)) << "lifetime " << l << " s";
    ASSERT_GE(delay * 2, seconds(l - 1)) << "lifetime " << l << " s";  // halfway, rounded down
  }
}

// A lifetime past a day (2e10 s, 2^63-1 s) is renewed as a day's would be:
// neither an overflow that renews at once, again and again, nor a renewal
// put off for good.
TEST(TokenRenewalTest, HugeLifetimesAreRenewedAsADaysWouldBe) {
  const seconds day = std::chrono::hours(24);
  ASSERT_EQ(RenewalDelay(day), seconds(69120));  // four fifths
  for (seconds huge : {day + seconds(1), seconds(20'000'000'000), seconds(std::numeric_limits<std::int64_t>::max()),
                       seconds::max()}) {
    EXPECT_EQ(RenewalDelay(huge), RenewalDelay(day)) << "lifetime " << huge.count() << " s";
  }
}

}  // namespace
}  // namespace voltarine::iris
