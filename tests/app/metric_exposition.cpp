// Prints the metrics exposition of the program's telemetry as `iris` builds
// it (the largest set: every series `run` has, and the IRIS ones), so that
// tests can check alert rules and dashboards against the names the program
// really exports.
#include <cstdio>

#include "iris/iris_feed.h"
#include "ingest/telemetry.h"

int main() {
  using namespace voltarine::ingest;
  Telemetry telemetry("0.0.0-exposition", voltarine::iris::KnownIrisDatasets(),
                      TelemetryReadouts{
                          .feedConnected = [] { return true; },
                          .subscribersConnected = [] { return std::int64_t{0}; },
                          .subscriberBacklog = [] { return std::uint64_t{0}; },
                          .databaseUnanswered = {},
                          .fanOutBacklog = {},
                      });
  voltarine::iris::IrisMetrics irisMetrics;
  irisMetrics.Add(telemetry.registry());
  std::fputs(telemetry.RenderMetrics().c_str(), stdout);
  return 0;
}
