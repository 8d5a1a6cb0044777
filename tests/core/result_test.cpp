#include "core/log.h"
#include "core/result.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace voltarine {
namespace {

const Error kShared("message is stale");

Result<int> Stale() { return Fail(kShared); }

TEST(ErrorTest, WrappingMakesNewTextAndDropsIdentity) {
  Error cause("connection refused");
  Error wrapped = cause.Wrap("failed to connect to BMRS");
  EXPECT_EQ(wrapped.text(), "failed to connect to BMRS: connection refused");
  EXPECT_FALSE(wrapped.Is(cause));
}

TEST(ErrorTest, SharedValuesAreRecognisedByIdentityNotText) {
  Result<int> r = Stale();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kShared));
  EXPECT_FALSE(Error("message is stale").Is(kShared));
}

TEST(ErrorTest, FailfFormats) {
  Status s = Failf("error loading data to {} Queue: {}", "FREQ", Error("disk full"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "error loading data to FREQ Queue: disk full");
}

TEST(LogTest, LineStartsWithLocalDateAndTime) {
  setenv("TZ", "Europe/London", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 17;
  tm.tm_hour = 11;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);
  EXPECT_EQ(FormatLogLine(when, "Connecting to  host:61613"),
            "2021/06/17 11:05:03 Connecting to  host:61613\n");
  EXPECT_EQ(FormatLogLine(when, "ends\n"), "2021/06/17 11:05:03 ends\n");
}

TEST(LogDeathTest, ExitIfErrorLogsMessageAndCauseThenExitsOne) {
  EXPECT_EXIT(ExitIfError(Status(Fail("no route")), "Error connecting to Database: "),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Error connecting to Database: no route\n$");
  ExitIfError(Ok(), "not reached: ");  // success returns
}

}  // namespace
}  // namespace voltarine
