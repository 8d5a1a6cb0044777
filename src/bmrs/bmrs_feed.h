// The BMRS feed (the `run` command): the connection to the BMRS push
// service, its STOMP messages turned into prepared messages for the engine
// (ingest/feed.h), and its 59 flow tables, created at start and stored
// several messages to a round trip.
//
// Each delivered message is parsed into a BmrsMessage, its rows encoded as
// the rows JSON (for the queue and subscribers) and decoded for the flow's
// table by the same rules (loading/bmrs_decode.h). A frame the decoder refused, a
// document that cannot be parsed, rows that cannot be encoded or decoded:
// the message travels on with its rejection. The delivery is settled with an
// ACK; its quarantine record holds its headers (without login and passcode)
// and its body as received.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "bmrs/bmrs_connection.h"
#include "bmrs/message.h"
#include "core/byte_budget.h"
#include "core/config.h"
#include "core/metrics.h"
#include "ingest/feed.h"
#include "ingest/pipeline.h"
#include "transform/bmrs_unmarshal.h"

namespace voltarine::bmrs {

using ingest::Arrival;
using ingest::ParsedMessage;

// Encodes the message's rows and decodes them for the flow's table; the
// parsed rows are freed on return.
ParsedMessage PrepareParsed(transform::BmrsMessage message);

// A raw message whose content cannot be parsed or was refused by the frame
// decoder, on its way to the quarantine.
ParsedMessage RejectedMessage(std::shared_ptr<const bmrs::Message> raw, Error why);

// What the feed reads of the connection.
struct StompInbox {
  // The next message of the subscription currently held; nullptr when its
  // delivery has ended (or there is no subscription) or stop fired.
  std::function<std::shared_ptr<const bmrs::Message>(std::stop_token)> next;
  std::function<Result<transform::BmrsMessage>(std::shared_ptr<const bmrs::Message>)> parse;
  // When given, each body's bytes are taken from it before the body is
  // parsed, and given back when its message ends.
  ByteBudget* budget = nullptr;
};

// The receiver's next(): each message of the feed prepared for the loader,
// a lost connection as the arrival's failure.
std::function<Arrival(std::stop_token)> BmrsArrivals(StompInbox inbox);

// The feed's own metrics, read from the connection held at the time:
// voltarine_bmrs_heartbeats_received_total (the broker's heart-beats on the
// current connection; a counter that restarts with each connection) and
// voltarine_bmrs_reading_paused (1 while the connection has stopped reading
// because the loader is behind: messages then wait at the broker).
void AddBmrsMetrics(metrics::Registry& registry, const BmrsConnection& connection);

class BmrsFeed final : public ingest::Feed {
 public:
  explicit BmrsFeed(Config config) : config_(std::move(config)) {}

  const std::vector<std::string>& MessageTypes() const override;
  std::vector<std::string> QueueTypes() const override;
  void AddMetrics(metrics::Registry& registry) override { AddBmrsMetrics(registry, connection_); }
  Result<ingest::Storage> PrepareStorage(std::shared_ptr<loading::Db> db, ingest::Telemetry* telemetry) override;
  // One attempt; its failure reads "Error subscribing to BMRS: ...".
  Status ConnectAtStart(std::stop_token stop) override;
  bool connected() const override;
  ingest::Intake Receive(ByteBudget& budget) override;
  void Close() override { connection_.Close(); }

 private:
  const Config config_;
  BmrsConnection connection_;
};

}  // namespace voltarine::bmrs
