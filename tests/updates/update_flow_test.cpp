// The start-up check as the operator meets it (question, answer, download or
// not) and the periodic check's log lines, against the scripted service.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "updates/pipe_terminal.h"
#include "updates/update_check.h"
#include "updates/update_server.h"

namespace voltarine::updates {
namespace {

namespace fs = std::filesystem;
using testing::DownloadTarget;
using testing::PipeTerminal;
using testing::QueryTarget;

// Holds the exact bytes the terminal gets, with \r\n line ends. The version is fixed at 1.3.0, so
// a test that compares against this text must make the service answer that name. Tests append the
// echoed answer, as in kQuestion + "N\r\n".
const std::string kQuestion =
    "A new version 1.3.0 is available for download. Do you wish to download it? [Type in any of:  N, Y]\r\n"
    "N) No\r\nY) Yes\r\n>";

class StartupCheck : public testing::UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this test the
    // set-up would carry on with a server that never became ready.
    if (HasFatalFailure()) return;
    // The download is routed before the test body runs, so an unwanted download would succeed and
    // leave a file. That gives the empty-folder checks their force.
    server.Route(DownloadTarget("Voltarine"), 200, "release 1.3.0");
  }

  PipeTerminal t;
};

TEST_F(StartupCheck, SameVersionAsksNothing) {
  server.Route(QueryTarget("Voltarine"), 200, R"({"name":"1.2.3"})");
  auto st = StartupChecks(&t.terminal(), "1.2.3", "Voltarine", server.BaseUrl());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(t.Output(), "");
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST_F(StartupCheck, DeclinedUpdateLetsStartUpGoOn) {
  server.Route(QueryTarget("Voltarine"), 200, R"({"name":"1.3.0"})");
  // The answer is typed ahead because StartupChecks runs on this same thread, and nobody could
  // type once it is waiting.
  t.Type("N\r");
  auto st = StartupChecks(&t.terminal(), "1.2.3", "Voltarine", server.BaseUrl());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(t.Output(), kQuestion + "N\r\n");
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  // Comparing the whole list shows both that the query was sent once and that no download request
  // followed it.
  EXPECT_EQ(server.Requests(), std::vector<std::string>{QueryTarget("Voltarine")});
}

// A successful download still comes back as an error value: its text carries the instructions, and
// the old program must not go on starting.
TEST_F(StartupCheck, AcceptedUpdateEndsStartUpWithTheInstructions) {
  server.Route(QueryTarget("Voltarine"), 200, R"({"name":"1.3.0"})");
  // The lower-case letter is accepted although the question lists "Y", and it is echoed as typed.
  t.Type("y\r");
  auto st = StartupChecks(&t.terminal(), "1.2.3", "Voltarine", server.BaseUrl());
  ASSERT_FALSE(st.has_value());
  // The file names use the product in lower case, "voltarine", while the request targets keep
  // "Voltarine".
  EXPECT_EQ(st.error().text(),
            "Successfully downloaded version 1.3.0 to this folder.\n"
            "- Delete 'voltarine'\n"
            "- Rename 'voltarine_v1.3.0' to 'voltarine'\n"
            "then run the app as usual\n");
  EXPECT_EQ(t.Output(), kQuestion + "y\r\nUpdate Download started.\r\n");
  std::ifstream file(cwd.path() / "voltarine_v1.3.0");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "release 1.3.0");
}

TEST_F(StartupCheck, AcceptedUpdateThatFailsGivesTheDownloadError) {
  server.Route(QueryTarget("Voltarine"), 200, R"({"name":"1.3.0"})");
  // Replaces the 200 reply that SetUp stored for the same target, since Route keeps one entry per
  // target and rewrites the routes file.
  server.Route(DownloadTarget("Voltarine"), 503, "busy");
  t.Type("Y\r");
  auto st = StartupChecks(&t.terminal(), "1.2.3", "Voltarine", server.BaseUrl());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "1.3.0 update download failed with status code 503");
}

TEST_F(StartupCheck, FailedQueryStopsStartUp) {
  auto st = StartupChecks(&t.terminal(), "1.2.3", "Voltarine", server.BaseUrl());  // no route: 404
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "latest version check failed with status code: 404");
  EXPECT_EQ(t.Output(), "");
}

// Swaps out both the query and the download, then checks that arguments and results pass between
// them. The address given is not the fixture's server, which must therefore see no request.
TEST_F(StartupCheck, GoesThroughTheReplaceableOperations) {
  Replaceable<GetLatestUpdateVersionFn>::Override latest(
      GetLatestUpdateVersion,
      [](const std::string& base, const std::string& version, const std::string& product) -> Result<std::string> {
        EXPECT_EQ(base, "http://updates.example");
        EXPECT_EQ(version, "1.2.3");
        EXPECT_EQ(product, "Voltarine");
        return std::string("1.3.0");
      });
  Replaceable<DownloadLatestUpdateFn>::Override download(
      DownloadLatestUpdate,
      [](const std::string&, const std::string& version, const std::string&) -> Result<std::string> {
        // The version is formatted into the error so that the final text proves two things: the
        // download was handed the queried 1.3.0 rather than the running 1.2.3, and its error came
        // back unchanged.
        return Failf("disk full while saving {}", version);
      });
  t.Type("Y\r");
  auto st = StartupChecks(&t.terminal(), "1.2.3", "Voltarine", "http://updates.example");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "disk full while saving 1.3.0");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(UpdateChecksOff, EmptyServiceAddressSkipsBothChecks) {
  Replaceable<GetLatestUpdateVersionFn>::Override latest(
      GetLatestUpdateVersion, [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        ADD_FAILURE() << "no service to ask";
        return std::string();
      });
  ::testing::internal::CaptureStderr();
  // No terminal is needed: standard input is not touched.
  auto st = StartupChecks(nullptr, "0.0.1-beta.4", "Voltarine", "");
  // With a 1 ms interval, the 20 ms sleep below leaves room for several ticks, so a tick that did
  // query the service would reach the override and fail the test.
  auto task = MakeNewVersionCheckTask("", "0.0.1-beta.4", "Voltarine", std::chrono::milliseconds(1));
  ASSERT_TRUE(task.has_value());
  // Start occupies the worker until Stop is called from this thread. The lambda refers to task, so
  // the worker has to be joined before task goes away.
  std::jthread worker([&] { task->Start(); });
  // Ticks fall due and their work does nothing: time passing is the behaviour under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  task->Stop();
  worker.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // regex_match must cover the whole log, so the notice has to appear exactly once for the
  // start-up check, the task and its ticks together.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} INFO This build has no update )"
                                               R"(service: checks for a new version are off\n)")))
      << log;
}

// A null terminal makes the check use descriptor 0, which here is a regular file. The expected
// text is the system's message for ENOTTY, not a connection error, and the "Y" in the file is not
// taken as an answer.
TEST(StartupCheckConsole, StandardInputThatIsNotATerminalIsAnError) {
  testing::TempDir dir;
  std::string file = (dir.path() / "stdin.txt").string();
  { std::ofstream(file) << "Y\n"; }
  // Keeps a second descriptor for the real standard input, because dup2 below closes what
  // descriptor 0 referred to.
  int saved = dup(0);
  int fd = open(file.c_str(), O_RDONLY);
  dup2(fd, 0);
  close(fd);
  auto st = StartupChecks(nullptr, "1.2.3", "Voltarine", "http://127.0.0.1:1");
  // Standard input is put back before the assertions, as a failing ASSERT returns at once and
  // would leave later tests reading the file.
  dup2(saved, 0);
  close(saved);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), std::strerror(ENOTTY));
}

// Standard error sent to a file for the length of a test, readable meanwhile.
class StderrToFile {
 public:
  StderrToFile() : path_((dir_.path() / "stderr.log").string()) {
    // Text still buffered belongs to the old destination, so it is flushed before the switch. The
    // destructor flushes for the same reason in the other direction.
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Reads the whole file again on each poll and gives up after 20 seconds.
  bool WaitFor(const std::string& needle) const {
    return testing::WaitUntil([&] { return Text().find(needle) != std::string::npos; }, std::chrono::seconds(20));
  }

 private:
  // Declared before path_ because members are initialised in declaration order and path_ is built
  // from this folder.
  testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// The periodic check logs three lines, whatever the service answers: the
// start, what came of the query, the end. Nothing is downloaded.
struct PeriodicCase {
  const char* name;
  bool serviceUp;  // false: nothing listens at the service's address
  // The middle line, as a pattern; base is the service's address, escaped.
  std::string (*middle)(const std::string& base);
};

const PeriodicCase kPeriodicCases[] = {
    {"ServiceDownLogsThreeLines", false,
     [](const std::string& base) {
       // The base arrives already escaped for use in a regex. The query string and the reason for
       // the failure are left open, the latter as any text up to the line end.
       return "Get \"" + base + "/product/versions/Voltarine/view-latest/\\?[^\"]*\": [^\n]+\n";
     }},
    {"NewerVersionIsAnnounced", true,
     [](const std::string&) {
       // This one log entry spans several lines of text, and only its first line carries a time
       // stamp.
       return std::string("=======\n\nA new version 1.3.0 is available for download\n\n==========\n");
     }},
};

class PeriodicCheck : public ::testing::TestWithParam<PeriodicCase> {};

TEST_P(PeriodicCheck, LogsThreeLines) {
  const PeriodicCase& c = GetParam();
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // Optional so that the server process is started only for the case that needs it; the other case
  // keeps the dead address.
  std::optional<testing::UpdateServer> server;
  std::string base = testing::DeadServiceUrl();
  if (c.serviceUp) {
    server.emplace();
    ASSERT_TRUE(server->ready());
    server->Route(QueryTarget("Voltarine"), 200, R"({"name":"1.3.0"})");
    base = server->BaseUrl();
  }
  std::string log;
  {
    StderrToFile capture;
    auto task = MakeNewVersionCheckTask(base, "1.2.3", "Voltarine", std::chrono::milliseconds(50));
    ASSERT_TRUE(task.has_value());
    std::jthread worker([&] { task->Start(); });
    // EXPECT rather than ASSERT: an early return here would skip Stop, and the jthread destructor
    // would then wait for a Start that was never told to end.
    EXPECT_TRUE(capture.WaitFor("Done checking new version\n"));
    task->Stop();
    worker.join();
    // Read after the join, when the task can no longer be halfway through a line.
    log = capture.Text();
  }
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} [A-Z]+ )";
  std::regex threeLines(stamp + "Checking For new version\n" + stamp +
                        c.middle(std::regex_replace(base, std::regex(R"([.?])"), R"(\$&)")) + stamp +
                        "Done checking new version\n(.|\n)*");
  EXPECT_TRUE(std::regex_match(log, threeLines)) << log;
  // Nothing is downloaded by the periodic check.
  if (server) {
    // The number of requests depends on how many ticks ran, so only their targets are checked.
    for (const auto& target : server->Requests()) EXPECT_EQ(target, QueryTarget("Voltarine"));
  }
}

INSTANTIATE_TEST_SUITE_P(Service, PeriodicCheck, ::testing::ValuesIn(kPeriodicCases),
                         [](const ::testing::TestParamInfo<PeriodicCase>& info) { return info.param.name; });

// Stop also has to cut the wait short: with a 12-hour interval, join would otherwise block the
// test. A zero interval is refused when the task is made.
TEST(PeriodicCheckStart, FirstCheckWaitsOneInterval) {
  testing::UpdateServer server;
  ASSERT_TRUE(server.ready());
  auto task = MakeNewVersionCheckTask(server.BaseUrl(), "1.2.3", "Voltarine", std::chrono::hours(12));
  ASSERT_TRUE(task.has_value());
  std::jthread worker([&] { task->Start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // no request meanwhile: the behaviour under test
  task->Stop();
  worker.join();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(MakeNewVersionCheckTask(server.BaseUrl(), "1.2.3", "Voltarine", std::chrono::nanoseconds(0))
                   .has_value());
}

}  // namespace
}  // namespace voltarine::updates
