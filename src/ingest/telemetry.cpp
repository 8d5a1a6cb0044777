/*
 * Counts what the receiver and the loader report, and judges from it whether the program is
 * healthy. Counters and the histogram are updated as events arrive, while readouts call back into
 * the program for their value. The outcome of each database transaction, and of the probe sent
 * when none has run for a while, goes through one function that keeps the last known state of the
 * database. The health check combines that state with the live readouts. Transactions, probe and
 * health check may run on different threads, so the state they share is held in atomics, with the
 * failure text under a mutex.
 */
#include "ingest/telemetry.h"

#include <condition_variable>

#include <fmt/format.h>

#include "core/log.h"
#include "core/process_metrics.h"
#include "loading/db.h"

namespace voltarine::ingest {
namespace {

using metrics::Definition;
using metrics::Type;

// The series of a message type outside the flow catalogue (BMRS) or the
// dataset list (IRIS).
constexpr std::string_view kOtherFlow = "other";

// One definition per metric.
constexpr Definition kReceived{"voltarine_messages_received_total",
                               "Messages received from the feed and handed to the loader, by flow (BMRS) or "
                               "dataset (IRIS).",
                               Type::kCounter, "flow"};
constexpr Definition kStored{"voltarine_messages_stored_total",
                             "Messages stored in the database (first delivery), by flow or dataset.", Type::kCounter, "flow"};
constexpr Definition kQuarantined{"voltarine_messages_quarantined_total",
                                  "Messages whose content could not be stored, kept in the quarantine, by flow or "
                                  "dataset.",
                                  Type::kCounter, "flow"};
constexpr Definition kDuplicate{"voltarine_messages_duplicate_total",
                                "Redelivered messages the ledger already held (stored or quarantined before), by "
                                "flow or dataset.",
                                Type::kCounter, "flow"};
constexpr Definition kUnknownFlow{"voltarine_messages_unknown_flow_total",
                                  "Messages of no known flow or of no type: stored in no table, kept as received "
                                  "in the quarantine table and passed on to subscribers (BMRS).",
                                  Type::kCounter, ""};
constexpr Definition kNotFitting{"voltarine_values_not_fitting_total",
                                 "Values of stored records that did not fit their table's column (stored as null "
                                 "there, kept in the record), by dataset (IRIS).",
                                 Type::kCounter, "flow"};
constexpr Definition kLastMessage{"voltarine_last_message_timestamp_seconds",
                                  "When the last message of the flow or dataset was received (Unix time; 0: "
                                  "none yet).",
                                  Type::kGauge, "flow"};
constexpr Definition kReconnections{"voltarine_feed_reconnections_total",
                                    "Successful reconnections to the feed after a lost connection.",
                                    Type::kCounter, ""};
constexpr Definition kFeedConnected{"voltarine_feed_connected",
                                    "1 while the connection to the feed is up, else 0.",
                                    Type::kGauge, ""};
constexpr Definition kBuildInfo{"voltarine_build_info", "The program's version, as a label; the value is always 1.",
                                Type::kGauge, "version"};
constexpr Definition kTransactionSeconds{"voltarine_db_transaction_seconds",
                                         "Time of the loader's database transactions (a message stored or "
                                         "quarantined), failed ones included.",
                                         Type::kHistogram, ""};
constexpr Definition kDbFailures{"voltarine_db_failures_total",
                                 "Loader transactions and idle-time probes that the database failed for reasons "
                                 "not of the message's own content (unreachable, refused, timed out).",
                                 Type::kCounter, ""};
constexpr Definition kDbUnanswered{"voltarine_db_unanswered_seconds",
                                   "How long the database has left a call unanswered (0: no call waits past a "
                                   "few seconds).",
                                   Type::kGauge, ""};
constexpr Definition kSubscribers{"voltarine_subscribers_connected",
                                  "WebSocket subscribers connected now.", Type::kGauge, ""};
constexpr Definition kBacklog{"voltarine_subscriber_backlog_messages",
                              "Items waiting in all subscribers' sub-queues.", Type::kGauge, ""};
constexpr Definition kFanOutBacklog{"voltarine_fanout_backlog_messages",
                                    "Messages saved in the subscriber queue and not yet added to their subscribers' "
                                    "sub-queues (at 10000 the loader waits for the fan-out).",
                                    Type::kGauge, ""};
constexpr Definition kSubscriptionChanges{"voltarine_subscription_changes_total",
                                          "Subscriptions written to the subscriber queue since start: a "
                                          "subscriber's connection subscribing or unsubscribing, a cleanup "
                                          "removing subscribers not seen within the time-to-live.",
                                          Type::kCounter, ""};

// Bucket bounds in seconds, the unit in which transactions are observed: one of 3 ms is observed
// as 0.003 and falls between 0.0025 and 0.005.
const std::vector<double> kTransactionBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Nanoseconds of the steady clock as a plain integer, so that an atomic can hold them. Only
// differences between two such values mean anything; a change of the system's time does not
// disturb them.
std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the database answered: a refusal of the message's own values or a
// duplicate is an answer.
bool DatabaseAnswered(const Status& result) {
  // Without the two exceptions, one message with bad values would count as a database failure and
  // turn the health check negative while the database works.
  return result || result.error().kind() == ErrorKind::kMessageContent ||
         result.error().kind() == ErrorKind::kDuplicate;
}

}  // namespace

// The time of the last transaction starts at construction, so the probe first waits for a full
// idle interval instead of taking the database for long unused.
Telemetry::Telemetry(std::string_view version, const std::vector<std::string>& flows, TelemetryReadouts readouts)
    : readouts_(std::move(readouts)), lastTransaction_(SteadyNow()) {
  registry_.AddConstant(kBuildInfo, std::string(version));
  // The series of a per-flow metric are named up front from the given flows plus one for the rest,
  // so unexpected message types do not each add a series of their own.
  auto byFlow = [&](const Definition& def) { return &registry_.Add(def, flows, std::string(kOtherFlow)); };
  received_ = byFlow(kReceived);
  stored_ = byFlow(kStored);
  quarantined_ = byFlow(kQuarantined);
  duplicate_ = byFlow(kDuplicate);
  unknownFlow_ = &registry_.Add(kUnknownFlow);
  notFitting_ = byFlow(kNotFitting);
  lastMessage_ = byFlow(kLastMessage);
  reconnections_ = &registry_.Add(kReconnections);
  // The readouts capture this object's address, so it must stay where it is for as long as the
  // registry may call them. This function is called without a check, as are those for the
  // subscribers and their backlog: the caller must supply all three.
  registry_.AddReadout(kFeedConnected, [this] { return readouts_.feedConnected() ? 1.0 : 0.0; });
  transactionSeconds_ = &registry_.AddHistogram(kTransactionSeconds, kTransactionBuckets);
  dbFailures_ = &registry_.Add(kDbFailures);
  // This readout may be left out, as may those for the fan-out backlog and the subscription
  // changes; the metric then reads 0.
  registry_.AddReadout(kDbUnanswered, [this] {
    return readouts_.databaseUnanswered ? static_cast<double>(readouts_.databaseUnanswered().count()) : 0.0;
  });
  registry_.AddReadout(kSubscribers, [this] { return static_cast<double>(readouts_.subscribersConnected()); });
  registry_.AddReadout(kBacklog, [this] { return static_cast<double>(readouts_.subscriberBacklog()); });
  registry_.AddReadout(kFanOutBacklog, [this] {
    return readouts_.fanOutBacklog ? static_cast<double>(readouts_.fanOutBacklog()) : 0.0;
  });
  registry_.AddReadout(kSubscriptionChanges, [this] {
    return readouts_.subscriptionChanges ? static_cast<double>(readouts_.subscriptionChanges()) : 0.0;
  });
  metrics::AddProcessMetrics(registry_);
}

void Telemetry::Received(std::string_view flow) {
  received_->For(flow).Add();
  // The system clock here, not the steady one, because the gauge is published as Unix time; the
  // fraction of a second is kept.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  lastMessage_->For(flow).Set(std::chrono::duration<double>(now).count());
}

void Telemetry::Loaded(std::string_view flow, LoadOutcome outcome) {
  switch (outcome) {
    case LoadOutcome::kStored: stored_->For(flow).Add(); break;
    case LoadOutcome::kQuarantined: quarantined_->For(flow).Add(); break;
    // This metric has no flow label, so the message's type is not recorded here.
    case LoadOutcome::kKeptUnknownFlow: unknownFlow_->Only().Add(); break;
    // Both kinds of redelivery share one counter; whether the first delivery was stored or
    // quarantined is not told apart.
    case LoadOutcome::kAlreadyStored:
    case LoadOutcome::kAlreadyQuarantined: duplicate_->For(flow).Add(); break;
  }
}

void Telemetry::ValuesNotFitting(std::string_view flow, std::size_t count) {
  notFitting_->For(flow).Add(static_cast<double>(count));
}

void Telemetry::DatabaseTransaction(std::chrono::steady_clock::duration took, const Status& result) {
  // Observed before the result is looked at, so failed transactions are in the histogram too. The
  // probe calls noteDatabase directly and so stays out of it.
  transactionSeconds_->Observe(std::chrono::duration<double>(took).count());
  noteDatabase(result);
}

void Telemetry::FeedReconnected() { reconnections_->Only().Add(); }

// Takes the result of a loader transaction or of a probe. Either one restarts the idle time,
// whether it succeeded or failed, so the probe stays quiet while the loader is using the database.
void Telemetry::noteDatabase(const Status& result) {
  lastTransaction_.store(SteadyNow(), std::memory_order_relaxed);
  if (DatabaseAnswered(result)) {
    databaseOk_.store(true, std::memory_order_relaxed);
    // The exchange clears the mark and returns its old value, so the notice appears once per
    // outage, and only for an outage the probe has logged. A failure that only the loader met ends
    // without this line.
    if (outageSaid_.exchange(false)) LogLine(LogLevel::kNotice, "health check: the database answers again");
    return;
  }
  dbFailures_->Only().Add();
  {
    // The text is written before the flag is cleared below with release order. A health check that
    // reads the cleared flag with acquire order therefore finds the reason already in place.
    std::lock_guard lock(reasonMu_);
    reason_ = result.error().text();
  }
  databaseOk_.store(false, std::memory_order_release);
}

// Runs until stop fires, blocking its thread, so it needs a thread of its own. It wakes once per
// interval and pings only when no transaction has finished within that time.
void Telemetry::RunDatabaseProbe(std::stop_token stop, loading::Db& db,
                                 std::chrono::steady_clock::duration interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this condition variable; it serves as a sleep that the stop token can cut
  // short. The predicate is always false, so the wait returns false on a timeout and on a stop
  // alike, and the separate check of the token is what ends the loop.
  while (!cv.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
    const auto idle = std::chrono::nanoseconds(SteadyNow() - lastTransaction_.load(std::memory_order_relaxed));
    // With an interval of 30 s and a transaction finished 10 s ago, idle is 10 s and the ping is
    // skipped; the next look comes 30 s later.
    if (idle < interval) continue;
    const Status answer = db.Ping();
    noteDatabase(answer);
    // The old value returned by the exchange keeps a long outage to one error line, however many
    // probes fail, until an answer clears the mark.
    if (!answer && !outageSaid_.exchange(true)) {
      Logf(LogLevel::kError, "health check: the database does not answer: {}", answer.error().text());
    }
  }
}

// Gives the first problem found: the broker connection, then a database call still waiting, then
// the last finished transaction or probe.
Health Telemetry::health() const {
  if (!readouts_.feedConnected()) return {false, "the broker connection is down"};
  // Asked before the flag below, which changes only when a call finishes: while a call hangs, the
  // flag would still show the result of the one before.
  if (readouts_.databaseUnanswered) {
    if (const auto waited = readouts_.databaseUnanswered(); waited.count() > 0) {
      return {false, fmt::format("the database has not answered for {} s", waited.count())};
    }
  }
  if (databaseOk_.load(std::memory_order_acquire)) return {true, {}};
  // The lock keeps the text from being replaced by another failure while it is copied into the
  // answer.
  std::lock_guard lock(reasonMu_);
  return {false, fmt::format("the last database transaction failed: {}", reason_)};
}

}  // namespace voltarine::ingest
