// What the engine needs of a feed, the one seam between them.
//
// A feed (the BMRS push feed, bmrs/bmrs_feed.h; the IRIS queue,
// iris/iris_feed.h) owns its connection and turns what it receives into
// prepared messages (pipeline.h) that carry their own way to be settled. The
// engine (receiver, loader, ledger, quarantine, subscriber queue, metrics)
// is the same for every feed and knows none by name: the entry point makes
// the feed its command names and then calls only what is declared here.
//
// The calls come in this order: MessageTypes and QueueTypes (any time),
// AddMetrics (at start, before the registry is shared), PrepareStorage (once
// the database is connected), ConnectAtStart, then Receive (once, for the
// receiver's thread); connected() from any thread once connected; Close once
// the workers have returned.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_budget.h"
#include "core/metrics.h"
#include "core/result.h"
#include "ingest/pipeline.h"
#include "ingest/telemetry.h"

namespace voltarine::loading {
class Db;
}

namespace voltarine::ingest {

// How the loader stores a feed's rows (LoaderSinks::save and saveMany).
struct Storage {
  std::function<Status(StoredRows& rows, std::string_view messageId)> save;
  // Empty: the feed's messages are stored one at a time.
  std::function<std::vector<Status>(std::span<ParsedMessage* const> messages)> saveMany;
  // Whether the queueing and settling of one round trip may run beside the
  // storing of the next (LoaderSinks::settleBeside): the save writes nothing
  // to the loader's standard output.
  bool settleBeside = false;
};

class Feed {
 public:
  virtual ~Feed() = default;

  // The message types known in advance: the label values of the per-flow
  // metrics (any other type counts under "other").
  virtual const std::vector<std::string>& MessageTypes() const = 0;
  // The types a subscriber may name; empty: any dataset name. A subscriber
  // naming none gets every message, of a type outside these too.
  virtual std::vector<std::string> QueueTypes() const = 0;
  // Adds the feed's own metrics, if any, to the program's.
  virtual void AddMetrics(metrics::Registry& registry) { (void)registry; }

  // Makes the feed's tables and returns how its rows are stored; values
  // that did not fit their column are told to telemetry (may be null).
  [[nodiscard]] virtual Result<Storage> PrepareStorage(std::shared_ptr<loading::Db> db, Telemetry* telemetry) = 0;

  // The first connection, with the feed's own retries; a stop asked for
  // while it waits ends it early (the caller then stops cleanly). Its
  // failure's text is whole, for the fatal log line ("Error connecting to
  // ...: ...").
  [[nodiscard]] virtual Status ConnectAtStart(std::stop_token stop) = 0;
  // Whether the feed's connection is up (for health and the metrics).
  virtual bool connected() const = 0;
  // What the receiver reads: each message prepared for the loader, its
  // body's bytes taken from budget before it is parsed.
  virtual Intake Receive(ByteBudget& budget) = 0;
  // Told what became of each message once the loader has settled it.
  virtual void Loaded(LoadOutcome outcome) { (void)outcome; }
  // Ends the connection once nothing is received or settled any more (for
  // BMRS, every acknowledgement sent has then reached the broker).
  virtual void Close() = 0;
  // After Close: how the feed's work ended, for the process's exit status
  // (a feed with an end that could not take everything fails here).
  [[nodiscard]] virtual Status Finish() { return Ok(); }
};

}  // namespace voltarine::ingest
