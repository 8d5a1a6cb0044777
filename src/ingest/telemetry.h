// What the program counts for its metrics and knows for its health check.
//
// The pipeline reports on its hot path: the receiver each message it hands
// over (Received), the loader each database transaction it runs (timed,
// DatabaseTransaction) and what became of each message (Loaded); the
// feed's reconnection is counted by the entry point. Each report is an
// atomic update of a cell fixed at start: the per-flow series are one table
// made from the flow catalogue (BMRS) or the dataset list (IRIS) plus one
// series, flow="other", for any type outside it, looked up in a map that
// never changes, without a lock. Whether the feed's connection is up, how
// many subscribers are connected, how many items wait in their sub-queues
// and how many messages wait for the fan-out are read when rendering, from the functions given at
// construction; so are the process's own metrics (process_*, from /proc).
// The program's version is a constant series, voltarine_build_info{version}.
//
// Health: healthy while the feed's connection is up, no call waits on the
// database past a few seconds, and the last database transaction succeeded. A transaction the database refused for the
// message's own values or as a duplicate still counts as a success (the
// database answered); any other failure makes the state unhealthy, with the
// error's text as the reason, until a later transaction succeeds; each such
// failure (a transaction's or a probe's) counts in voltarine_db_failures_total. While the
// loader has nothing to do, RunDatabaseProbe (run by the entry point every
// few seconds) runs a trivial statement so the state does not go stale. The
// probe's first failure is logged once ("health check: the database does not
// answer: ..."), and the database's first answer after it once ("health
// check: the database answers again"), whoever gets it.
//
// Threads: constructed at start, then every member may be called from any
// thread. Nothing fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics.h"
#include "core/result.h"

namespace voltarine::loading {
class Db;
}

namespace voltarine::ingest {

// What the loader made of one message.
// kKeptUnknownFlow: a message of no catalogued flow (or of no type), kept as
// received in the quarantine table and passed on to subscribers.
enum class LoadOutcome { kStored, kAlreadyStored, kQuarantined, kAlreadyQuarantined, kKeptUnknownFlow };

// The values read when rendering, from the subsystems that keep them.
struct TelemetryReadouts {
  std::function<bool()> feedConnected;
  std::function<std::int64_t()> subscribersConnected;
  std::function<std::uint64_t()> subscriberBacklog;
  // Writes to the subscriber queue's subscriptions; may be empty.
  std::function<std::uint64_t()> subscriptionChanges;
  // How long the database has left a call unanswered (zero: none waits past
  // a few seconds); may be empty.
  std::function<std::chrono::seconds()> databaseUnanswered;
  // Messages queued and not yet fanned out to the sub-queues; may be empty.
  std::function<std::uint64_t()> fanOutBacklog;
};

struct Health {
  bool healthy = false;
  std::string reason;  // when not healthy
};

class Telemetry {
 public:
  // flows: the label values of the per-flow series (anything else counts
  // under "other").
  Telemetry(std::string_view version, const std::vector<std::string>& flows, TelemetryReadouts readouts);
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // A message of the flow handed to the loader; its arrival time (now) is
  // the flow's last message timestamp.
  void Received(std::string_view flow);
  void Loaded(std::string_view flow, LoadOutcome outcome);
  // Values of a stored message's records that did not fit their column.
  void ValuesNotFitting(std::string_view flow, std::size_t count);
  // One of the loader's transactions (a save or a quarantine): its time for
  // the histogram, its result for the health check.
  void DatabaseTransaction(std::chrono::steady_clock::duration took, const Status& result);
  void FeedReconnected();

  // Every interval until stop fires: runs a trivial statement when no
  // transaction has been reported for the interval, and notes its result for
  // the health check. Returns at stop (a statement in flight finishes first).
  void RunDatabaseProbe(std::stop_token stop, loading::Db& db, std::chrono::steady_clock::duration interval);

  Health health() const;
  std::string RenderMetrics() const { return registry_.Render(); }
  // For a feed's own metrics, added at start before the registry is shared.
  metrics::Registry& registry() { return registry_; }

 private:
  void noteDatabase(const Status& result);

  // Constant after construction (the cells are atomics).
  metrics::Registry registry_;
  metrics::Family* received_;
  metrics::Family* stored_;
  metrics::Family* quarantined_;
  metrics::Family* duplicate_;
  metrics::Family* unknownFlow_;
  metrics::Family* notFitting_;
  metrics::Family* lastMessage_;
  metrics::Family* reconnections_;
  metrics::Histogram* transactionSeconds_;
  metrics::Family* dbFailures_;
  const TelemetryReadouts readouts_;

  // The database's state: databaseOk_ and lastTransaction_ written by
  // whoever reports; the reason under reasonMu_, taken only on failure and
  // by health().
  std::atomic<bool> databaseOk_ = true;
  std::atomic<std::int64_t> lastTransaction_;  // steady clock, ns
  mutable std::mutex reasonMu_;
  std::string reason_;
  // The probe's failure was logged and no answer has come since.
  std::atomic<bool> outageSaid_ = false;
};

}  // namespace voltarine::ingest
