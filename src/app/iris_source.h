// The IRIS source of the pipeline: AMQP messages of the client's IRIS queue
// turned into parsed messages for the loader (pipeline.h).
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
// reconnection; connected() may be read from any thread. Each connection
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

#include "app/pipeline.h"
#include "core/byte_budget.h"
#include "core/config.h"
#include "iris/queue_connection.h"
#include "transform/iris_records.h"

namespace voltarine::app {

// A message made ready for the loader, and the form its body came in (unset:
// a body that could not be read).
struct PreparedIris {
  ParsedMessage message;
  std::optional<transform::IrisBodyForm> form;
};

PreparedIris PrepareIris(std::shared_ptr<const iris::QueueMessage> message);

// The form counted for a body that could not be read.
inline constexpr std::string_view kUnreadableBody = "unreadable";

// Told of each body's form and each message from the dead-letter sub-queue
// (the metrics); either may be empty.
struct IrisObserver {
  std::function<void(std::string_view form)> bodyForm;
  std::function<void()> deadLetter;
};

// The queue settings of a run of the iris command.
iris::QueueSettings IrisSettings(const Config& config);

// The IRIS datasets known in advance, for the per-flow metrics (any other
// dataset is counted, under "other").
const std::vector<std::string>& KnownIrisDatasets();

class IrisFeed {
 public:
  explicit IrisFeed(iris::QueueSettings settings) : settings_(std::move(settings)) {}

  // Set before the receiver runs.
  void Observe(IrisObserver observer) { observer_ = std::move(observer); }
  // Set before the receiver runs: each body's bytes are taken from the
  // budget before it is parsed, and given back when its message ends.
  void LimitInFlight(ByteBudget* budget) { budget_ = budget; }

  // Opens a new connection in place of the one held (closed first).
  [[nodiscard]] Status Connect();
  // The first connection: a failure a new connection may mend (kind
  // kLostConnection: the service unreachable, another connection still
  // holding the queue) is logged and tried again after `delay`, doubled with
  // each failure up to `maxDelay`, up to `attempts` times in all; stopped
  // early by stop.
  [[nodiscard]] Status ConnectAtStart(std::stop_token stop, int attempts, std::chrono::nanoseconds delay,
                                      std::chrono::nanoseconds maxDelay);
  bool connected() const;
  void Close();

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
  IrisObserver observer_;
  ByteBudget* budget_ = nullptr;
};

}  // namespace voltarine::app
