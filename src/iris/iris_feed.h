// The IRIS feed (the `iris` command): AMQP messages of the client's IRIS
// queue turned into prepared messages for the engine (ingest/feed.h), stored
// in the dataset tables of the iris schema: the messages waiting together,
// in one round trip, each in its own transaction; a message that needs a
// new table or new columns alone (loading/dataset_tables.h).
//
// Each message's body, in any of the forms transform/iris_records.h reads
// (an array of records, one record, or either wrapped in a JSON string), is
// split into its records; the file is its source_file_name, else its id
// when that ends in ".json" (IRIS names messages after their files); the
// dataset is the message's subject, or else
// the first record's "dataset" field; the subscriber payload is the records'
// frame with "flow" and "messageId" added; the rows for the database are the
// records themselves, stored in the dataset's table of the iris schema
// (loading/dataset_tables.h). A body that is not bytes or text, not a JSON
// array of objects, or names no dataset: the message travels on with its
// rejection. A message from the dead-letter sub-queue goes the same way,
// logged as such. The delivery is settled by completing it (the queue forgets it);
// its quarantine record holds its properties and annotations as text and its
// body. The line printed per message gives the time the queue enqueued it.
//
// IrisFeed holds the one connection to the queue and replaces it on
// reconnection; connected() may be read from any thread. The first
// connection is tried up to ten times while the service cannot be reached or
// another connection still holds the queue, 3 s apart, doubled with each
// failure up to a minute, as are reconnections. Each connection
// made logs "connected to IRIS queue <queue> as client <client id>" once its
// token is put and its queue link attached; the first body of each
// connection logs its form ("IRIS body form: string-wrapped array").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/byte_budget.h"
#include "core/config.h"
#include "core/metrics.h"
#include "ingest/feed.h"
#include "ingest/pipeline.h"
#include "iris/queue_connection.h"
#include "loading/dataset_tables.h"
#include "transform/iris_records.h"

namespace voltarine::iris {

using ingest::Arrival;
using ingest::ParsedMessage;

// A message made ready for the loader, and the form its body came in (unset:
// a body that could not be read).
struct PreparedIris {
  ParsedMessage message;
  std::optional<transform::IrisBodyForm> form;
};

PreparedIris PrepareIris(std::shared_ptr<const iris::QueueMessage> message);

// The form counted for a body that could not be read.
inline constexpr std::string_view kUnreadableBody = "unreadable";

// The feed's own metrics: bodies by the form they came in
// (voltarine_iris_bodies_total{form}, any other form counted as
// "unreadable") and messages received from the dead-letter sub-queue
// (voltarine_iris_dead_letters_received_total). Nothing is counted before
// Add; afterwards any thread may count.
class IrisMetrics {
 public:
  void Add(metrics::Registry& registry);
  void Body(std::string_view form);
  void DeadLetter();

 private:
  metrics::Family* bodies_ = nullptr;
  metrics::Family* deadLetters_ = nullptr;
};

// The queue settings of a run of the iris command.
iris::QueueSettings IrisSettings(const Config& config);

// The IRIS datasets known in advance, for the per-flow metrics (any other
// dataset is counted, under "other").
const std::vector<std::string>& KnownIrisDatasets();

// The storage of IRIS records: the dataset tables of the iris schema (made
// if missing, kept in tables), several messages at once
// (DatasetTables::StoreMany); values that did not fit their column logged
// and told to telemetry (may be null).
[[nodiscard]] Result<ingest::Storage> DatasetStorage(std::shared_ptr<loading::Db> db, ingest::Telemetry* telemetry,
                                                     std::unique_ptr<loading::DatasetTables>& tables);

class IrisFeed final : public ingest::Feed {
 public:
  explicit IrisFeed(iris::QueueSettings settings) : settings_(std::move(settings)) {}

  const std::vector<std::string>& MessageTypes() const override { return KnownIrisDatasets(); }
  // The datasets are not known in advance: the queue serves every type.
  std::vector<std::string> QueueTypes() const override { return {}; }
  void AddMetrics(metrics::Registry& registry) override { metrics_.Add(registry); }
  Result<ingest::Storage> PrepareStorage(std::shared_ptr<loading::Db> db, ingest::Telemetry* telemetry) override;
  // A failure a new connection may mend (kind kLostConnection: the service
  // unreachable, another connection still holding the queue) is logged and
  // tried again; its failure reads "Error connecting to IRIS: ...".
  Status ConnectAtStart(std::stop_token stop) override;
  bool connected() const override;
  ingest::Intake Receive(ByteBudget& budget) override;
  void Close() override;

  // Opens a new connection in place of the one held (closed first).
  [[nodiscard]] Status Connect();
  // The receiver's next(): each delivery prepared for the loader, a lost
  // connection as the arrival's failure.
  Arrival Next(std::stop_token stop);

 private:
  std::shared_ptr<iris::QueueConnection> current() const;
  void NoteBodyForm(const PreparedIris& prepared);
  void NoteDeadLetter(const ParsedMessage& message, std::string_view reason);

  const iris::QueueSettings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<iris::QueueConnection> connection_;
  bool bodyFormSaid_ = false;  // on this connection
  IrisMetrics metrics_;
  ByteBudget* budget_ = nullptr;  // set by Receive
  std::unique_ptr<loading::DatasetTables> tables_;
};

}  // namespace voltarine::iris
