// The Prometheus text rendering: exact text of a small registry, cumulative
// histogram buckets, escaping, the fallback series.
#include "core/metrics.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace voltarine::metrics {
namespace {

// Rendering follows the order of registration, and the whole text is compared, so a change in
// order, spacing or line ends fails here.
TEST(MetricsRender, SmallRegistryRendersExactly) {
  Registry registry;
  // The listed label values have their series from the start: PN is never touched below and still
  // renders as 0. A value outside the list is counted under the fallback, so the two different
  // unknown flows together give other 2.
  Family& received = registry.Add({"app_received_total", "Messages received.", Type::kCounter, "flow"},
                                  {"FREQ", "PN"}, "other");
  Family& up = registry.Add({"app_up", "Whether it is up.", Type::kGauge, ""});
  double backlog = 7;
  // The callback holds backlog by reference and is read when rendering, not when registered: the
  // text shows 12, set further down, and not 7.
  registry.AddReadout({"app_backlog", "Items waiting.", Type::kGauge, ""}, [&] { return backlog; });
  Histogram& took = registry.AddHistogram({"app_seconds", "Time taken.", Type::kHistogram, ""}, {0.1, 1});

  received.For("FREQ").Add();
  received.For("FREQ").Add();
  received.For("NOT-IN-TABLE").Add();
  received.For("ALSO-NOT").Add();
  up.Only().Set(1);
  backlog = 12;
  // Buckets are cumulative: 0.05 and 0.1 fall within 0.1, 0.5 adds one within 1, and 3 is counted
  // only under +Inf, which gives 2, 3 and 4.
  took.Observe(0.05);
  took.Observe(0.1);  // a bound is inclusive
  took.Observe(0.5);
  took.Observe(3);

  EXPECT_EQ(registry.Render(),
            "# HELP app_received_total Messages received.\n"
            "# TYPE app_received_total counter\n"
            "app_received_total{flow=\"FREQ\"} 2\n"
            "app_received_total{flow=\"PN\"} 0\n"
            "app_received_total{flow=\"other\"} 2\n"
            "# HELP app_up Whether it is up.\n"
            "# TYPE app_up gauge\n"
            "app_up 1\n"
            "# HELP app_backlog Items waiting.\n"
            "# TYPE app_backlog gauge\n"
            "app_backlog 12\n"
            "# HELP app_seconds Time taken.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_bucket{le=\"0.1\"} 2\n"
            "app_seconds_bucket{le=\"1\"} 3\n"
            "app_seconds_bucket{le=\"+Inf\"} 4\n"
            "app_seconds_sum 3.65\n"
            "app_seconds_count 4\n");
}

// The two places escape differently: help text has its backslash and newline escaped but keeps its
// quotes, while a label value has its quotes escaped as well.
TEST(MetricsRender, LabelValuesAndHelpAreEscaped) {
  Registry registry;
  Family& family = registry.Add({"m", "a \\ help\nwith \"quotes\"", Type::kCounter, "l"},
                                {"back\\slash \"quoted\"\nnext"}, "other");
  // The lookup takes the raw value, as registered. Had it missed, the 3 would show under other.
  family.For("back\\slash \"quoted\"\nnext").Add(3);
  EXPECT_EQ(registry.Render(),
            "# HELP m a \\\\ help\\nwith \"quotes\"\n"
            "# TYPE m counter\n"
            "m{l=\"back\\\\slash \\\"quoted\\\"\\nnext\"} 3\n"
            "m{l=\"other\"} 0\n");
}

TEST(MetricsRender, ConstantSeriesCarryTheirLabel) {
  Registry registry;
  // The text is carried by the label, and the sample itself is a constant 1.
  registry.AddConstant({"app_build_info", "The version.", Type::kGauge, "version"}, "1.2.3-beta.\"4\"");
  registry.AddReadout({"app_cpu_seconds_total", "CPU time.", Type::kCounter, ""}, [] { return 2.5; });
  EXPECT_EQ(registry.Render(),
            "# HELP app_build_info The version.\n"
            "# TYPE app_build_info gauge\n"
            "app_build_info{version=\"1.2.3-beta.\\\"4\\\"\"} 1\n"
            "# HELP app_cpu_seconds_total CPU time.\n"
            "# TYPE app_cpu_seconds_total counter\n"
            "app_cpu_seconds_total 2.5\n");
}

TEST(MetricsRender, ValuesReadBackAsTheSameNumber) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {0.25, "0.25"},
      {1e-05, "1e-05"},
      {1700000000.5, "1700000000.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
}

TEST(MetricsRender, ConcurrentUpdatesAreAllCounted) {
  Registry registry;
  Family& family = registry.Add({"m", "h", Type::kCounter, "l"}, {"a"}, "other");
  Histogram& histogram = registry.AddHistogram({"h", "h", Type::kHistogram, ""}, {1});
  constexpr int kThreads = 4;
  constexpr int kEach = 10000;
  {
    // Leaving this block joins the threads, since std::jthread joins in its destructor, so the
    // totals below are read after the last update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          family.For("a").Add();
          histogram.Observe(0.5);
        }
      });
    }
  }
  EXPECT_EQ(family.For("a").Get(), kThreads * kEach);
  EXPECT_EQ(histogram.Count(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(histogram.BucketCount(0), std::uint64_t{kThreads * kEach});
  // An exact comparison works because 0.5 and each partial sum up to 20000 are exact in binary,
  // whatever order the threads add in.
  EXPECT_EQ(histogram.Sum(), 0.5 * kThreads * kEach);
}

}  // namespace
}  // namespace voltarine::metrics
