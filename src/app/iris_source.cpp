#include "app/iris_source.h"

#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/sleep.h"
#include "loading/dataset_tables.h"
#include "transform/iris_records.h"

namespace voltarine::app {
namespace {

// An AMQP delivery: settled by completing it.
class IrisDelivery final : public Delivery {
 public:
  explicit IrisDelivery(std::shared_ptr<const iris::QueueMessage> message) : message_(std::move(message)) {}

  void Settle() const override { message_->Complete(); }

  void Describe(loading::RejectedMessage& record) const override {
    record.headers = message_->properties;
    record.body = message_->body;
    record.bodyLength = message_->body.size();
  }

 private:
  std::shared_ptr<const iris::QueueMessage> message_;
};

// The dataset a message belongs to: its subject, else its first record's
// "dataset" field.
std::string DatasetOf(const iris::QueueMessage& message, const std::vector<transform::IrisRecord>& records) {
  if (!message.subject.empty()) return message.subject;
  if (records.empty()) return {};
  for (const auto& field : records.front().fields) {
    if (field.name == "dataset" && field.kind == transform::JsonKind::kString) return field.text;
  }
  return {};
}

ParsedMessage Rejected(ParsedMessage out, Error why) {
  out.Rejection = why.WithKind(ErrorKind::kMessageContent);
  return out;
}

}  // namespace

ParsedMessage PrepareIris(std::shared_ptr<const iris::QueueMessage> message) {
  ParsedMessage out{
      .Source = std::make_shared<IrisDelivery>(message),
      .MessageID = message->messageId,
      .MessageType = message->subject,
      .CreationTime = std::chrono::floor<std::chrono::seconds>(message->enqueuedTime),
      .Payload = {},
      .Rows = {},
      .Rejection = std::nullopt,
  };
  if (message->bodyRefusal) return Rejected(std::move(out), message->bodyRefusal->Wrap("error reading message"));
  Result<std::vector<transform::IrisRecord>> records = transform::ParseIrisRecords(message->body);
  if (!records) return Rejected(std::move(out), records.error().Wrap("error parsing data"));
  out.MessageType = DatasetOf(*message, *records);
  if (out.MessageType.empty())
    return Rejected(std::move(out), Error("error parsing data: the message names no dataset"));
  Result<std::string> payload = transform::EncodeIrisPayload(*records, out.MessageType, out.MessageID);
  if (!payload) return Rejected(std::move(out), payload.error().Wrap("error convertinf data to JSON"));
  out.Payload = std::move(*payload);
  out.Rows = loading::DatasetMessage{.dataset = out.MessageType,
                                     .messageId = out.MessageID,
                                     .sourceFile = message->sourceFile,
                                     .records = std::move(*records)};
  return out;
}

iris::QueueSettings IrisSettings(const Config& config) {
  iris::QueueSettings settings;
  settings.amqpHost = config.IrisAmqpHost;
  settings.amqpPort = config.IrisAmqpPort;
  settings.namespaceName = config.IrisNamespace;
  settings.queue = config.IrisQueue;
  settings.token =
      iris::TokenRequest{.url = config.IrisTokenUrl, .clientId = config.IrisClientId, .secret = config.IrisSecret};
  return settings;
}

const std::vector<std::string>& KnownIrisDatasets() {
  static const std::vector<std::string> datasets = {
      "ABUC",     "AGPT",     "AGWS",    "ATL",      "B1610",   "BEB",      "BOALF",    "BOD",     "CBS",
      "CCM",      "CDN",      "DAG",     "DATL",     "DCI",     "DGWS",     "DISBSAD",  "FEIB",    "FOU2T14D",
      "FOU2T3YW", "FREQ",     "FUELHH",  "FUELINST", "IGCA",    "IGCPU",    "IMBALNGC", "INDDEM",  "INDGEN",
      "INDO",     "ITSDO",    "LOLPDRM", "MATL",     "MDP",     "MDV",      "MELNGC",   "MELS",    "MID",
      "MILS",     "MNZT",     "MZT",     "NDF",      "NDFD",    "NDFW",     "NDZ",      "NETBSAD", "NONBM",
      "NOU2T14D", "NOU2T3YW", "NTB",     "NTO",      "OCNMF3Y", "OCNMF3Y2", "OCNMFD",   "OCNMFD2", "PBC",
      "PN",       "PPBR",     "QAS",     "QPN",      "RDRE",    "RDRI",     "RURE",     "RURI",    "SEL",
      "SIL",      "SOSO",     "SYSWARN", "TEMP",     "TSDF",    "TSDFD",    "TSDFW",    "TUDM",    "UOU2T14D",
      "UOU2T3YW", "WINDFOR"};
  return datasets;
}

Status IrisFeed::Connect() {
  std::shared_ptr<iris::QueueConnection> held;
  {
    std::lock_guard lock(mu_);
    held = std::move(connection_);
  }
  if (held) held->Close();
  Result<std::unique_ptr<iris::QueueConnection>> opened = iris::QueueConnection::Open(settings_);
  if (!opened) return Fail(opened.error());
  std::lock_guard lock(mu_);
  connection_ = std::move(*opened);
  return Ok();
}

Status IrisFeed::ConnectAtStart(std::stop_token stop, int attempts, std::chrono::nanoseconds delay,
                                std::chrono::nanoseconds maxDelay) {
  Status connected = Connect();
  for (int attempt = 1; !connected && attempt < attempts; ++attempt) {
    if (connected.error().kind() != ErrorKind::kLostConnection) return connected;
    LogLine(connected.error().Wrap("connecting to IRIS").text());
    if (!SleepUnlessStopped(stop, BackoffDelay(delay, maxDelay, attempt))) return connected;
    connected = Connect();
  }
  return connected;
}

bool IrisFeed::connected() const {
  auto held = current();
  return held && held->connected();
}

void IrisFeed::Close() {
  if (auto held = current()) held->Close();
}

Arrival IrisFeed::Next(std::stop_token stop) {
  auto held = current();
  if (!held) return {};
  std::shared_ptr<const iris::QueueMessage> message = held->Next(stop);
  if (!message) return {};
  if (message->error) return {.message = nullptr, .failure = *message->error};
  return {.message = std::make_shared<ParsedMessage>(PrepareIris(std::move(message))), .failure = std::nullopt};
}

std::shared_ptr<iris::QueueConnection> IrisFeed::current() const {
  std::lock_guard lock(mu_);
  return connection_;
}

}  // namespace voltarine::app
