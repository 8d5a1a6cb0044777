// Prints the metrics exposition of the program's telemetry with every series
// either command has (the engine's, the IRIS feed's and the BMRS feed's), so
// that tests can check alert rules, dashboards and the README against the
// names the program really exports.
#include <cstdio>

#include "bmrs/bmrs_feed.h"
#include "iris/iris_feed.h"
#include "ingest/telemetry.h"

int main() {
  using namespace voltarine::ingest;
  Telemetry telemetry("0.0.0-exposition", voltarine::iris::KnownIrisDatasets(),
                      TelemetryReadouts{
                          .feedConnected = [] { return true; },
                          .subscribersConnected = [] { return std::int64_t{0}; },
                          .subscriberBacklog = [] { return std::uint64_t{0}; },
                          .subscriptionChanges = [] { return std::uint64_t{0}; },
                          .databaseUnanswered = {},
                          .fanOutBacklog = {},
                      });
  voltarine::iris::IrisMetrics irisMetrics;
  irisMetrics.Add(telemetry.registry());
  voltarine::bmrs::BmrsConnection bmrs;  // never connected
  voltarine::bmrs::AddBmrsMetrics(telemetry.registry(), bmrs);
  std::fputs(telemetry.RenderMetrics().c_str(), stdout);
  return 0;
}
