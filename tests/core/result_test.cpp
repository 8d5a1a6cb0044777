/*
 * Checks how errors carry text and identity, how log lines are laid out as plain text and for the
 * journal, and how a fatal error ends the process. The log tests take their moments from one
 * helper that also sets the time zone of the whole process, and the text format prints in that
 * zone, so the zone set last decides the expected output. The exit tests run the fatal call in a
 * child process and judge it by its exit code and its stderr.
 */
#include "core/log.h"
#include "core/result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace voltarine {
namespace {

// Is() compares against this very object's identity, which survives the trip through Fail and a
// Result.
const Error kShared("message is stale");

Result<int> Stale() { return Fail(kShared); }

TEST(ErrorTest, WrappingMakesNewTextAndDropsIdentity) {
  Error cause("connection refused");
  Error wrapped = cause.Wrap("failed to connect to BMRS");
  EXPECT_EQ(wrapped.text(), "failed to connect to BMRS: connection refused");
  // Code that looks for a shared error therefore has to do so before wrapping it.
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

// Gives 11:05:03 London time on that day of 2021. The zone stays set after the return, and callers
// rely on that when they format.
std::time_t LondonMoment(int month, int day) {
  setenv("TZ", "Europe/London", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 11;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  // A negative value lets mktime work out whether summer time applies: 17 June gets +0100 and 5
  // January +0000. With 0, the June time would be taken as winter time and print as 12:05:03.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(LogTest, TextLineHasLocalTimeWithZoneOffsetAndLevelWord) {
  const std::time_t summer = LondonMoment(6, 17), winter = LondonMoment(1, 5);
  EXPECT_EQ(FormatLogLine(summer, "Connecting to  host:61613"),
            "2021/06/17 11:05:03 +0100 INFO Connecting to  host:61613\n");
  // A newline already at the end is not doubled.
  EXPECT_EQ(FormatLogLine(summer, "ends\n"), "2021/06/17 11:05:03 +0100 INFO ends\n");
  EXPECT_EQ(FormatLogLine(LogFormat::kText, winter, LogLevel::kError, "no route"),
            "2021/01/05 11:05:03 +0000 ERROR no route\n");
  // 11:05:03 +0100 is 10:05:03 UTC, and two and a half hours less is 07:35:03. The offset of -150
  // minutes has to print as -0230, with one sign for hours and minutes.
  setenv("TZ", "America/St_Johns", 1);  // a zone half an hour off, west of UTC
  tzset();
  EXPECT_EQ(FormatLogLine(LogFormat::kText, summer, LogLevel::kWarning, "late"),
            "2021/06/17 07:35:03 -0230 WARNING late\n");
}

TEST(LogTest, JournalLineHasTheLevelPrefixAndNoTimeStamp) {
  const std::time_t when = LondonMoment(6, 17);
  struct Case {
    LogLevel level;
    std::string_view text;
    std::string_view line;
  } cases[] = {
      {LogLevel::kError, "failed", "<3>failed\n"},
      {LogLevel::kWarning, "lost the connection\n", "<4>lost the connection\n"},
      {LogLevel::kNotice, "connected", "<5>connected\n"},
      {LogLevel::kInfo, "stored", "<6>stored\n"},
      {LogLevel::kDebug, "detail", "<7>detail\n"},
      // A text of several lines at info keeps them, each an entry of its level.
      {LogLevel::kInfo, "=====\nA new version\n=====", "<6>=====\n<6>A new version\n<6>=====\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(LogFormat::kJournal, when, c.level, c.text), c.line) << c.text;
  }
}

TEST(LogTest, ErrorsAndWarningsAreFoldedIntoOneLine) {
  const std::string libpq =
      "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n"
      "\tbefore or while processing the request.\n";
  const std::string folded =
      "server closed the connection unexpectedly; This probably means the server terminated abnormally; "
      "before or while processing the request.";
  EXPECT_EQ(FoldLines(libpq), folded);
  // A carriage return goes with its line break, while double spaces inside a line stay.
  EXPECT_EQ(FoldLines("ERROR:  x\r\nDETAIL:  y\nHINT:  z"), "ERROR:  x; DETAIL:  y; HINT:  z");
  EXPECT_EQ(FoldLines("one line"), "one line");
  const std::time_t when = LondonMoment(6, 17);
  for (LogLevel level : {LogLevel::kError, LogLevel::kWarning}) {
    EXPECT_EQ(FormatLogLine(LogFormat::kJournal, when, level, libpq),
              fmt::format("<{}>{}\n", static_cast<int>(level), folded));
    const std::string text = FormatLogLine(LogFormat::kText, when, level, libpq);
    // The first newline found is also the last character, so the entry is a single line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_TRUE(text.ends_with(folded + "\n")) << text;
  }
}

TEST(LogTest, JournalIsDetectedFromTheStreamsDeviceAndInode) {
  char path[] = "/tmp/voltarine-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the inode alive for fstat, and no file is left behind if a check
  // fails.
  unlink(path);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  // The device:inode form that systemd passes in JOURNAL_STREAM.
  const std::string same = fmt::format("{}:{}", st.st_dev, st.st_ino);
  const std::string other = fmt::format("{}:{}", st.st_dev, st.st_ino + 1);
  EXPECT_EQ(DetectLogFormat(fd, same.c_str()), LogFormat::kJournal);
  EXPECT_EQ(DetectLogFormat(fd, other.c_str()), LogFormat::kText);
  EXPECT_EQ(DetectLogFormat(fd, nullptr), LogFormat::kText);
  EXPECT_EQ(DetectLogFormat(fd, "garbage"), LogFormat::kText);
  // The whole string has to match: a correct pair with something after it is refused.
  EXPECT_EQ(DetectLogFormat(fd, (same + "x").c_str()), LogFormat::kText);
  close(fd);
  EXPECT_EQ(ParseLogFormat("journal"), LogFormat::kJournal);
  EXPECT_EQ(ParseLogFormat("text"), LogFormat::kText);
  EXPECT_EQ(ParseLogFormat("json"), std::nullopt);
}

TEST(LogDeathTest, ExitIfErrorLogsMessageAndCauseThenExitsOne) {
  EXPECT_EXIT(ExitIfError(Status(Fail("no route")), "Error connecting to Database: "),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} ERROR "
              "Error connecting to Database: no route\n$");
  // This call runs in the test process itself, so an exit here would end the whole test run.
  ExitIfError(Ok(), "not reached: ");  // success returns
}

// Other threads may still run at a fatal start-up error: the end runs no
// exit handler or static destructor beside them (here one that would abort),
// yet every stream's buffered output is written first.
TEST(LogDeathTest, ExitIfErrorFlushesOutputButRunsNoExitHandlers) {
  const std::string path = ::testing::TempDir() + "exit_if_error_flush.txt";
  // Clears what an earlier run left, so the line read at the end can only come from this run's
  // child.
  std::remove(path.c_str());
  // The full 4096-byte buffer keeps the short line in memory until something flushes it. If the
  // exit handler ran, abort would end the child by a signal and the check for exit code 1 would
  // fail.
  EXPECT_EXIT(
      {
        std::FILE* out = std::fopen(path.c_str(), "w");
        std::setvbuf(out, nullptr, _IOFBF, 4096);
        std::fputs("buffered line\n", out);
        std::atexit([] { std::abort(); });
        ExitIfError(Status(Fail("refused")), "Error subscribing: ");
      },
      ::testing::ExitedWithCode(1), "Error subscribing: refused");
  std::ifstream written(path);
  std::string line;
  std::getline(written, line);
  EXPECT_EQ(line, "buffered line");
}

}  // namespace
}  // namespace voltarine
