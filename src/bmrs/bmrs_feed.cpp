/*
 * Takes messages from the BMRS subscription to rows ready for the database. BmrsArrivals waits for
 * a message and reserves its bytes in the budget; Prepare then parses and decodes it into a
 * ParsedMessage that carries the means to acknowledge it. A message that cannot be read, parsed or
 * decoded still comes out, with a Rejection, while an error in place of a message comes out as a
 * failure. BmrsFeed gives the engine this path together with the functions that store rows and
 * reconnect.
 */
#include "bmrs/bmrs_feed.h"

#include <utility>

#include "core/log.h"
#include "loading/bmrs_catalogue.h"
#include "loading/bmrs_save.h"
#include "loading/schema.h"
#include "transform/packed_json.h"

namespace voltarine::bmrs {
namespace {

constexpr metrics::Definition kHeartbeats{"voltarine_bmrs_heartbeats_received_total",
                                          "Heart-beats received from the BMRS broker on the current connection "
                                          "(BMRS).",
                                          metrics::Type::kCounter, ""};
constexpr metrics::Definition kReadingPaused{"voltarine_bmrs_reading_paused",
                                             "1 while the connection to the BMRS broker has stopped reading "
                                             "because the loader is behind (messages wait at the broker), else 0 "
                                             "(BMRS).",
                                             metrics::Type::kGauge, ""};

using ingest::Delivery;

// A STOMP message: settled with its ACK.
class BmrsDelivery final : public Delivery {
 public:
  // Shares the message, so that it is still there to be acknowledged or described after its rows
  // have been made.
  explicit BmrsDelivery(std::shared_ptr<const bmrs::Message> message) : message_(std::move(message)) {}

  void Settle() const override { (void)message_->Ack(); }  // its result is of no use to the loader

  void Describe(loading::RejectedMessage& record) const override {
    for (const auto& [name, value] : message_->headers) {
      // Keeps the credentials out of the record of a rejected message.
      if (name != "login" && name != "passcode") record.headers.emplace_back(name, value);
    }
    record.body = message_->body;
    // For a refused message body.size() counts just the bytes held here, so the length comes from
    // the message's own field.
    record.bodyLength = message_->refusal ? message_->bodyLength : message_->body.size();
  }

  std::string_view Body() const override { return message_->body; }

 private:
  std::shared_ptr<const bmrs::Message> message_;
};

std::shared_ptr<ParsedMessage> Prepare(const StompInbox& inbox, std::shared_ptr<const bmrs::Message> message) {
  // Tested first, so the body of a refused message is never parsed.
  if (message->refusal) {
    // Made in a statement of its own, because the refusal lives in the message that the next line
    // moves away.
    Error why = message->refusal->Wrap("error reading message");
    return std::make_shared<ParsedMessage>(RejectedMessage(std::move(message), std::move(why)));
  }
  // Passes a shared copy, not a move: a failed parse still needs the message for its rejection.
  Result<transform::BmrsMessage> parsed = inbox.parse(message);
  if (!parsed) {
    Error why = parsed.error().Wrap("error parsing data");
    return std::make_shared<ParsedMessage>(RejectedMessage(std::move(message), std::move(why)));
  }
  return std::make_shared<ParsedMessage>(PrepareParsed(std::move(*parsed)));
}

}  // namespace

// Makes the queue payload and the table rows from the same body. Either failing gives a rejection
// that keeps the id, type and delivery, so it can still be recorded and settled.
ParsedMessage PrepareParsed(transform::BmrsMessage message) {
  ParsedMessage out{
      .Delivered = message.RawMessage ? std::make_shared<BmrsDelivery>(std::move(message.RawMessage)) : nullptr,
      .MessageID = std::move(message.MessageID),
      .MessageType = std::move(message.MessageType),
      .CreationTime = message.CreationTime,
      .Payload = {},
      .Rows = {},
      .Rejection = std::nullopt,
  };
  Result<std::string> payload = transform::EncodeRowsForQueue(message.Body);
  if (!payload) {
    out.Rejection = payload.error().Wrap("error convertinf data to JSON").WithKind(ErrorKind::kMessageContent);
    return out;
  }
  // Uses out.MessageType, as the message's own was moved from above.
  Result<loading::DecodedMessage> rows = loading::DecodeMessage(out.MessageType, message.Body);
  if (!rows) {
    out.Rejection = rows.error().Wrap("error loading data to DB").WithKind(ErrorKind::kMessageContent);
    return out;
  }
  // Filled in only after both conversions succeeded, so a rejected message never carries a payload
  // without its rows.
  out.Payload = std::move(*payload);
  out.Rows = std::move(*rows);
  return out;
}

// For messages with no parsed form: the id and type come straight from the STOMP headers, and the
// creation time keeps its default.
ParsedMessage RejectedMessage(std::shared_ptr<const bmrs::Message> raw, Error why) {
  return ParsedMessage{
      .Delivered = std::make_shared<BmrsDelivery>(raw),
      .MessageID = std::string(raw->Header("message-id")),
      .MessageType = std::string(raw->Header("type")),
      .CreationTime = {},
      .Payload = {},
      .Rows = {},
      .Rejection = why.WithKind(ErrorKind::kMessageContent),
  };
}

std::function<Arrival(std::stop_token)> BmrsArrivals(StompInbox inbox) {
  // Each call gives one of three results: a message, possibly rejected; a failure; or an empty
  // Arrival, when stopped or when there is no subscription to read.
  return [inbox = std::move(inbox)](std::stop_token stop) -> Arrival {
    std::shared_ptr<const bmrs::Message> message = inbox.next(stop);
    if (!message) return {};
    if (message->error) return {.message = nullptr, .failure = *message->error};
    // Taken before parsing, so when the budget is full the wait happens here, before the rows and
    // payload add to the memory in use. The share then stays with the prepared message.
    std::optional<ByteBudget::Share> share = ingest::TakeInFlight(inbox.budget, message->body.size(), stop);
    if (!share) return {};  // stopped: the message stays unacknowledged
    std::shared_ptr<ParsedMessage> prepared = Prepare(inbox, std::move(message));
    prepared->Budget = std::move(*share);
    return {.message = std::move(prepared), .failure = std::nullopt};
  };
}

namespace {

// Stores the rows of several messages in one round trip.
std::vector<Status> SaveFlowRows(loading::Db& db, std::span<ParsedMessage* const> messages) {
  std::vector<loading::PendingSave> flows;
  flows.reserve(messages.size());
  for (ParsedMessage* message : messages) {
    // Points into the messages' own rows, so they must stay in place until the save returns.
    // std::get throws std::bad_variant_access if Rows holds another type, so only messages
    // prepared by this feed may come here.
    flows.push_back({.message = &std::get<loading::DecodedMessage>(message->Rows), .messageId = message->MessageID});
  }
  return loading::SaveDecodedMessages(db, flows);
}

}  // namespace

const std::vector<std::string>& BmrsFeed::MessageTypes() const { return loading::FlowNames(); }

std::vector<std::string> BmrsFeed::QueueTypes() const { return loading::FlowNames(); }

Result<ingest::Storage> BmrsFeed::PrepareStorage(std::shared_ptr<loading::Db> db, ingest::Telemetry*) {
  // The tables are made first; if that fails, no Storage is given and nothing can be saved.
  if (Status created = loading::CreateAllRawTables(*db); !created) return Fail(created.error());
  return ingest::Storage{
      .save = [db](ingest::StoredRows& rows, std::string_view messageId) {
        return loading::SaveDecodedMessage(*db, std::get<loading::DecodedMessage>(rows), messageId);
      },
      .saveMany = [db](std::span<ParsedMessage* const> messages) { return SaveFlowRows(*db, messages); },
  };
}

void AddBmrsMetrics(metrics::Registry& registry, const BmrsConnection& connection) {
  // Captures the connection by reference, so it must outlive the registry's use of the readouts.
  // Each reading asks for the current STOMP connection, so it follows a reconnection, and gives 0
  // when there is none.
  registry.AddReadout(kHeartbeats, [&connection] {
    auto stomp = connection.stompConnection();
    return stomp ? static_cast<double>(stomp->heartbeatsReceived()) : 0.0;
  });
  registry.AddReadout(kReadingPaused, [&connection] {
    auto stomp = connection.stompConnection();
    return stomp && stomp->readingPaused() ? 1.0 : 0.0;
  });
}

Status BmrsFeed::ConnectAtStart(std::stop_token) {
  Status connected = connection_.ConnectToBmrs(config_);
  if (!connected) return Fail(connected.error().Wrap("Error subscribing to BMRS"));
  return connected;
}

bool BmrsFeed::connected() const {
  // One copy serves both tests, so a reconnection in between cannot change which connection is
  // asked.
  auto stomp = connection_.stompConnection();
  return stomp && stomp->connected();
}

// The functions in the Intake capture this feed and point to the budget, so both must outlive it.
ingest::Intake BmrsFeed::Receive(ByteBudget& budget) {
  return ingest::Intake{
      .name = "BMRS",
      .next = BmrsArrivals(StompInbox{
          .next = [this](std::stop_token stop) -> std::shared_ptr<const bmrs::Message> {
            // Looked up on every call, so the first read after a reconnection already uses the new
            // subscription. A null one ends as an empty Arrival, the same as a stop.
            auto subscription = connection_.subscription();
            return subscription ? subscription->Next(stop) : nullptr;
          },
          .parse = [](std::shared_ptr<const bmrs::Message> m) { return transform::UnmarshalElexonData(std::move(m)); },
          .budget = &budget,
      }),
      .reconnect = [this]() -> Status {
        // Replaces the parts inside the same object, so `next` and the metrics need no new wiring.
        // The error goes back without the prefix ConnectAtStart adds.
        Status reconnected = connection_.ConnectToBmrs(config_);
        if (reconnected) LogLine(LogLevel::kNotice, "connected to BMRS again");
        return reconnected;
      },
  };
}

}  // namespace voltarine::bmrs
