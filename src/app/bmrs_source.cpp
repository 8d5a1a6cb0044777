/*
 * Turns STOMP messages from the BMRS feed into ParsedMessage values ready to be stored, or into
 * rejected ones that carry the reason. BmrsArrivals waits for a message, reserves its body's size
 * in the byte budget, then has Prepare parse it and PrepareParsed encode the queue payload and
 * decode the rows. A failure in those steps still yields a ParsedMessage, with Rejection set and
 * Source kept, so that it can be recorded and settled.
 */
#include "app/bmrs_source.h"

#include <utility>

#include "loading/save.h"
#include "transform/packed_json.h"

namespace voltarine::app {
namespace {

// A STOMP message: settled with its ACK.
class BmrsDelivery final : public Delivery {
 public:
  explicit BmrsDelivery(std::shared_ptr<const bmrs::Message> message) : message_(std::move(message)) {}

  void Settle() const override { (void)message_->Ack(); }  // its result is of no use to the loader

  void Describe(loading::RejectedMessage& record) const override {
    for (const auto& [name, value] : message_->headers) {
      // The two headers that carry credentials are kept out of the record.
      if (name != "login" && name != "passcode") record.headers.emplace_back(name, value);
    }
    record.body = message_->body;
    // A refused message may hold only part of its body, so its length is the one noted at
    // decoding.
    record.bodyLength = message_->refusal ? message_->bodyLength : message_->body.size();
  }

  std::string_view Body() const override { return message_->body; }

 private:
  std::shared_ptr<const bmrs::Message> message_;
};

std::shared_ptr<ParsedMessage> Prepare(const BmrsFeed& feed, std::shared_ptr<const bmrs::Message> message) {
  if (message->refusal) {
    // Built before the next statement moves message away, since the order in which arguments are
    // evaluated is not fixed.
    Error why = message->refusal->Wrap("error reading message");
    return std::make_shared<ParsedMessage>(RejectedMessage(std::move(message), std::move(why)));
  }
  Result<transform::BmrsMessage> parsed = feed.parse(message);
  if (!parsed) {
    Error why = parsed.error().Wrap("error parsing data");
    return std::make_shared<ParsedMessage>(RejectedMessage(std::move(message), std::move(why)));
  }
  return std::make_shared<ParsedMessage>(PrepareParsed(std::move(*parsed)));
}

}  // namespace

ParsedMessage PrepareParsed(transform::BmrsMessage message) {
  ParsedMessage out{
      .Source = message.RawMessage ? std::make_shared<BmrsDelivery>(std::move(message.RawMessage)) : nullptr,
      .MessageID = std::move(message.MessageID),
      .MessageType = std::move(message.MessageType),
      .CreationTime = message.CreationTime,
      .Payload = {},
      .Rows = {},
      .Rejection = std::nullopt,
  };
  Result<std::string> payload = transform::EncodeRowsForQueue(message.Body);
  if (!payload) {
    // Id, type and time are already in out, so the rejection can be traced to its message.
    out.Rejection = payload.error().Wrap("error convertinf data to JSON").WithKind(ErrorKind::kMessageContent);
    return out;
  }
  // The type is read from out because message.MessageType was moved there above.
  Result<loading::DecodedMessage> rows = loading::DecodeMessage(out.MessageType, message.Body);
  if (!rows) {
    out.Rejection = rows.error().Wrap("error loading data to DB").WithKind(ErrorKind::kMessageContent);
    return out;
  }
  // Filled only once both steps have succeeded: a rejected message carries neither payload nor
  // rows.
  out.Payload = std::move(*payload);
  out.Rows = std::move(*rows);
  return out;
}

ParsedMessage RejectedMessage(std::shared_ptr<const bmrs::Message> raw, Error why) {
  return ParsedMessage{
      .Source = std::make_shared<BmrsDelivery>(raw),
      .MessageID = std::string(raw->Header("message-id")),
      .MessageType = std::string(raw->Header("type")),
      .CreationTime = {},
      .Payload = {},
      .Rows = {},
      .Rejection = why.WithKind(ErrorKind::kMessageContent),
  };
}

std::function<Arrival(std::stop_token)> BmrsArrivals(BmrsFeed feed) {
  return [feed = std::move(feed)](std::stop_token stop) -> Arrival {
    std::shared_ptr<const bmrs::Message> message = feed.next(stop);
    if (!message) return {};
    if (message->error) return {.message = nullptr, .failure = *message->error};
    // Reserved before parsing, so a message waiting for room has not yet been expanded into rows
    // and payload.
    std::optional<ByteBudget::Share> share = TakeInFlight(feed.budget, message->body.size(), stop);
    if (!share) return {};  // stopped: the message stays unacknowledged
    std::shared_ptr<ParsedMessage> prepared = Prepare(feed, std::move(message));
    prepared->Budget = std::move(*share);
    return {.message = std::move(prepared), .failure = std::nullopt};
  };
}

}  // namespace voltarine::app
