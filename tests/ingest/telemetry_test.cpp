// The program's metrics as a scrape sees them: feed-neutral names that follow
// the feed's connection, the version as voltarine_build_info, the process's
// own metrics, and one series per IRIS dataset (anything else under "other").
#include "ingest/telemetry.h"

#include <atomic>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "iris/iris_feed.h"

namespace voltarine::ingest {
namespace {

// These tests drive a Telemetry object through its calls and its readout callbacks, then check the
// text that RenderMetrics returns. The fixture supplies a feed flag that a test can flip and
// leaves the database and fan-out readouts empty. Value renders afresh on every call, so a check
// sees the state at that moment. The last tests on backlog and unanswered time build their own
// Telemetry, because they need those readouts filled in. Health is checked beside the metrics,
// since the same inputs decide both.
struct TelemetryFixture : ::testing::Test {
  // Declared before telemetry because the feedConnected callback reads it: it is constructed first
  // and destroyed last.
  std::atomic<bool> connected = true;
  Telemetry telemetry{"9.8.7-test.1", iris::KnownIrisDatasets(),
                      TelemetryReadouts{
                          .feedConnected = [this] { return connected.load(); },
                          .subscribersConnected = [] { return std::int64_t{0}; },
                          .subscriberBacklog = [] { return std::uint64_t{0}; },
                          .databaseUnanswered = {},
                          .fanOutBacklog = {},
                      }};
  // The IRIS feed's own metrics, as the feed adds them at start.
  iris::IrisMetrics irisMetrics;
  TelemetryFixture() { irisMetrics.Add(telemetry.registry()); }

  // The value of one series, or NaN when it is not rendered.
  double Value(const std::string& series) {
    const std::string text = telemetry.RenderMetrics();
    // The trailing space ends the name, so a longer name or the same name with labels does not
    // match.
    const std::string start = series + " ";
    for (std::size_t at = 0; (at = text.find(start, at)) != std::string::npos; ++at) {
      // A match counts only at the start of a line. In "# TYPE voltarine_build_info gauge" the
      // name follows a space, so the search moves on. stod stops at the end of the number, so the
      // rest of the text does no harm.
      if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + start.size()));
    }
    return std::nan("");
  }
};

TEST_F(TelemetryFixture, FeedConnectionAndReconnectionsUnderFeedNames) {
  EXPECT_EQ(Value("voltarine_feed_connected"), 1);
  EXPECT_EQ(Value("voltarine_feed_reconnections_total"), 0);
  EXPECT_TRUE(telemetry.health().healthy);
  connected = false;
  // The count follows these calls and not the flag: it reaches 2 while the feed still reads as
  // disconnected.
  telemetry.FeedReconnected();
  telemetry.FeedReconnected();
  EXPECT_EQ(Value("voltarine_feed_connected"), 0);
  EXPECT_EQ(Value("voltarine_feed_reconnections_total"), 2);
  EXPECT_FALSE(telemetry.health().healthy);

  const std::string text = telemetry.RenderMetrics();
  // The search covers the whole text, so help lines are held to the neutral wording as well as
  // metric names.
  EXPECT_EQ(text.find("broker_"), std::string::npos) << text;
  EXPECT_EQ(text.find("STOMP connection to the broker"), std::string::npos) << text;
}

TEST_F(TelemetryFixture, VersionIsTheBuildInfoLabel) {
  EXPECT_EQ(Value("voltarine_build_info{version=\"9.8.7-test.1\"}"), 1);
  EXPECT_NE(telemetry.RenderMetrics().find("# TYPE voltarine_build_info gauge\n"), std::string::npos);
}

TEST_F(TelemetryFixture, ProcessMetricsAreRendered) {
  EXPECT_GT(Value("process_resident_memory_bytes"), 0);
  // Each Value call is a separate rendering, so the two sides are read at slightly different
  // moments.
  EXPECT_GE(Value("process_virtual_memory_bytes"), Value("process_resident_memory_bytes"));
  EXPECT_GT(Value("process_open_fds"), 0);
  EXPECT_GE(Value("process_max_fds"), Value("process_open_fds"));
  EXPECT_GT(Value("process_start_time_seconds"), 0);
  EXPECT_GE(Value("process_cpu_seconds_total"), 0);
}

TEST_F(TelemetryFixture, EveryIrisDatasetHasItsOwnSeries) {
  for (const std::string& dataset : iris::KnownIrisDatasets()) {
    // Two received against one stored gives the counters different values, so swapping them would
    // fail the test.
    telemetry.Received(dataset);
    telemetry.Received(dataset);
    telemetry.Loaded(dataset, LoadOutcome::kStored);
  }
  telemetry.Received("NOT-A-DATASET");
  telemetry.Received("fuelinst");  // names are case sensitive
  for (const std::string& dataset : iris::KnownIrisDatasets()) {
    const std::string label = "{flow=\"" + dataset + "\"}";
    EXPECT_EQ(Value("voltarine_messages_received_total" + label), 2) << dataset;
    EXPECT_EQ(Value("voltarine_messages_stored_total" + label), 1) << dataset;
    EXPECT_GT(Value("voltarine_last_message_timestamp_seconds" + label), 0) << dataset;
  }
  // Both unknown names share one series: 1 + 1 = 2.
  EXPECT_EQ(Value("voltarine_messages_received_total{flow=\"other\"}"), 2);
  EXPECT_EQ(Value("voltarine_messages_stored_total{flow=\"other\"}"), 0);
}

TEST_F(TelemetryFixture, DatabaseFailuresAreCountedAndAnswersAreNot) {
  struct Case {
    Status result;
    double failures;  // the count after it
    bool healthy;
  };
  // The cases run in order on one Telemetry, so the count accumulates. Bad content and a duplicate
  // leave it at 0; an unavailable database makes it 1 and an error given no kind makes it 2. The
  // final success keeps the 2 but restores health.
  const Case cases[] = {
      {Ok(), 0, true},
      {Status(std::unexpected(Error("bad value", ErrorKind::kMessageContent))), 0, true},
      {Status(std::unexpected(Error("already there", ErrorKind::kDuplicate))), 0, true},
      {Status(std::unexpected(Error("connection refused", ErrorKind::kDatabaseUnavailable))), 1, false},
      {Status(std::unexpected(Error("statement timeout"))), 2, false},
      {Ok(), 2, true},
  };
  for (const Case& c : cases) {
    telemetry.DatabaseTransaction(std::chrono::milliseconds(3), c.result);
    EXPECT_EQ(Value("voltarine_db_failures_total"), c.failures) << (c.result ? "ok" : c.result.error().text());
    EXPECT_EQ(telemetry.health().healthy, c.healthy);
  }
  // All six transactions are timed, whatever their result.
  EXPECT_EQ(Value("voltarine_db_transaction_seconds_count"), 6);
  // The fixture gives no databaseUnanswered readout, and the series is still rendered, as 0.
  EXPECT_EQ(Value("voltarine_db_unanswered_seconds"), 0);
}

// The fan-out's backlog is read when rendering; without a readout it is 0.
TEST(Telemetry, FanOutBacklogIsRendered) {
  // Captured by reference, so a change between two renderings reaches the same Telemetry.
  std::uint64_t backlog = 0;
  Telemetry telemetry("1", {"FREQ"},
                      TelemetryReadouts{
                          .feedConnected = [] { return true; },
                          .subscribersConnected = [] { return std::int64_t{0}; },
                          .subscriberBacklog = [] { return std::uint64_t{0}; },
                          .databaseUnanswered = {},
                          .fanOutBacklog = [&] { return backlog; },
                      });
  // The newlines on both sides pin the whole line, so a value such as 10 cannot pass for 0.
  EXPECT_NE(telemetry.RenderMetrics().find("\nvoltarine_fanout_backlog_messages 0\n"), std::string::npos);
  backlog = 10000;
  EXPECT_NE(telemetry.RenderMetrics().find("\nvoltarine_fanout_backlog_messages 10000\n"), std::string::npos);
}

TEST(Telemetry, DatabaseUnansweredIsRendered) {
  std::chrono::seconds waited{0};
  Telemetry telemetry("1", {"FREQ"},
                      TelemetryReadouts{
                          .feedConnected = [] { return true; },
                          .subscribersConnected = [] { return std::int64_t{0}; },
                          .subscriberBacklog = [] { return std::uint64_t{0}; },
                          .databaseUnanswered = [&] { return waited; },
                          .fanOutBacklog = {},
                      });
  EXPECT_NE(telemetry.RenderMetrics().find("\nvoltarine_db_unanswered_seconds 0\n"), std::string::npos);
  waited = std::chrono::seconds(42);
  EXPECT_NE(telemetry.RenderMetrics().find("\nvoltarine_db_unanswered_seconds 42\n"), std::string::npos);
  // The feed is connected and no transaction has failed, so the 42 seconds of waiting alone make
  // this unhealthy.
  EXPECT_FALSE(telemetry.health().healthy);
}

TEST_F(TelemetryFixture, EverySeriesIsRenderedOnce) {
  // A scrape with a series twice is refused by Prometheus as a whole.
  const std::string text = telemetry.RenderMetrics();
  std::set<std::string> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The key is the name with its labels, without the value. It is cut at the last space because
    // a label value may itself hold spaces, as "string-wrapped object" does.
    EXPECT_TRUE(seen.insert(line.substr(0, line.rfind(' '))).second) << line;
  }
  irisMetrics.Body("string-wrapped object");
  irisMetrics.Body("unreadable");
  // A form that is not known is counted as "unreadable", which is why that series ends at 2.
  irisMetrics.Body("something else");
  EXPECT_EQ(Value("voltarine_iris_bodies_total{form=\"string-wrapped object\"}"), 1);
  EXPECT_EQ(Value("voltarine_iris_bodies_total{form=\"unreadable\"}"), 2);
}

}  // namespace
}  // namespace voltarine::ingest
