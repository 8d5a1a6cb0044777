/*
 * Receives the messages of an IRIS queue and makes each ready for the loader. IrisFeed::Next takes
 * a message from the current connection, obtains its share of the byte budget, then has
 * PrepareIris read the body, find the dataset and build both the subscriber payload and the
 * database rows. A body that cannot be used still yields a message, carrying its rejection. The
 * connection is swapped under a mutex, and its users work on a shared pointer copied out under
 * that mutex, so a replaced connection lives until they let go of it.
 */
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
    record.bodyLength = message_->bodyLength;
  }

  std::string_view Body() const override { return message_->body; }

 private:
  // Shared, so that the message outlives PrepareIris: Describe and Body read its contents, and
  // Settle completes it, for as long as the delivery is held.
  std::shared_ptr<const iris::QueueMessage> message_;
};

// The file a message was sent as: its source_file_name, else its id when
// that is a file name (IRIS names each message after its file), else none.
std::string SourceFileOf(const iris::QueueMessage& message) {
  if (!message.sourceFile.empty()) return message.sourceFile;
  if (message.messageId.ends_with(".json")) return message.messageId;
  return {};
}

// The dataset a message belongs to: its subject, else its first record's
// "dataset" field.
std::string DatasetOf(const iris::QueueMessage& message, const std::vector<transform::IrisRecord>& records) {
  if (!message.subject.empty()) return message.subject;
  if (records.empty()) return {};
  // A "dataset" field of another kind than string is passed over; with no match, the empty result
  // makes PrepareIris reject the message.
  for (const auto& field : records.front().fields) {
    if (field.name == "dataset" && field.kind == transform::JsonKind::kString) return field.text;
  }
  return {};
}

ParsedMessage Rejected(ParsedMessage out, Error why) {
  // The kind is set whatever the error came with, so each refusal made here is marked as one of
  // the message's content.
  out.Rejection = why.WithKind(ErrorKind::kMessageContent);
  return out;
}

}  // namespace

// Works in order, body, dataset, payload, then rows, and returns at the first failure with what
// has been set so far. MessageType starts as the subject, so a message whose body is refused still
// shows it.
PreparedIris PrepareIris(std::shared_ptr<const iris::QueueMessage> message) {
  PreparedIris prepared{.message = ParsedMessage{
                            .Source = std::make_shared<IrisDelivery>(message),
                            .MessageID = message->messageId,
                            .MessageType = message->subject,
                            .CreationTime = std::chrono::floor<std::chrono::seconds>(message->enqueuedTime),
                            .Payload = {},
                            .Rows = {},
                            .Rejection = std::nullopt,
                        },
                        .form = std::nullopt};
  ParsedMessage& out = prepared.message;
  if (message->bodyRefusal) {
    out = Rejected(std::move(out), message->bodyRefusal->Wrap("error reading message"));
    return prepared;
  }
  Result<transform::IrisBody> body = transform::ReadIrisBody(message->body);
  if (!body) {
    out = Rejected(std::move(out), body.error().Wrap("error parsing data"));
    return prepared;
  }
  // Set before the dataset is looked for, so a body that could be read is counted by its form even
  // if the message is then rejected.
  prepared.form = body->form;
  out.MessageType = DatasetOf(*message, body->records);
  if (out.MessageType.empty()) {
    out = Rejected(std::move(out), Error("error parsing data: the message names no dataset"));
    return prepared;
  }
  Result<std::string> payload = transform::EncodeIrisPayload(body->records, out.MessageType, out.MessageID);
  if (!payload) {
    out = Rejected(std::move(out), payload.error().Wrap("error convertinf data to JSON"));
    return prepared;
  }
  out.Payload = std::move(*payload);
  // Comes last because the records are moved out here; DatasetOf and EncodeIrisPayload need them
  // whole.
  out.Rows = loading::DatasetMessage{.dataset = out.MessageType,
                                     .messageId = out.MessageID,
                                     .sourceFile = SourceFileOf(*message),
                                     .records = std::move(body->records)};
  return prepared;
}

iris::QueueSettings IrisSettings(const Config& config) {
  iris::QueueSettings settings;
  settings.amqpHost = config.IrisAmqpHost;
  settings.amqpPort = config.IrisAmqpPort;
  settings.namespaceName = config.IrisNamespace;
  settings.queue = config.IrisQueue;
  settings.maxBodyBytes = config.MaxMessageBodyBytes;
  settings.token =
      iris::TokenRequest{.url = config.IrisTokenUrl, .clientId = config.IrisClientId, .secret = config.IrisSecret};
  return settings;
}

// The list is built on the first call and kept until the program ends, so the reference stays
// valid.
const std::vector<std::string>& KnownIrisDatasets() {
  // The datasets IRIS sends, as the IRIS Archive's reference lists them
  // (case sensitive).
  static const std::vector<std::string> datasets = {
      "ABUC",     "AGPT",     "AGWS",     "AOBE",     "ATL",      "BEB",      "BOALF",   "BOAV",    "BOD",
      "CBS",      "CCM",      "DAG",      "DATL",     "DCI",      "DGWS",     "DISBSAD", "DISEBSP", "DISPTAV",
      "E0361",    "EBOCF",    "FEIB",     "FOU2T14D", "FOU2T3YW", "FREQ",     "FUELHH",  "FUELINST", "IGCA",
      "IGCPU",    "IMBALNGC", "INDDEM",   "INDGEN",   "INDO",     "INDOD",    "ISPSTACK", "ITSDO",   "LOLPDM",
      "MATL",     "MDP",      "MDV",      "MELNGC",   "MELS",     "MID",      "MILS",    "MNZT",    "MZT",
      "NDF",      "NDFD",     "NDFW",     "NDZ",      "NETBSAD",  "NONBM",    "NOU2T14D", "NOU2T3YW", "NTB",
      "NTO",      "OCNMF3Y",  "OCNMF3Y2", "OCNMFD",   "OCNMFD2",  "OCNMFW",   "OCNMFW2", "PBC",     "PN",
      "PPBR",     "QAS",      "QPN",      "RDRE",     "RDRI",     "REMIT",    "RURE",    "RURI",    "SEL",
      "SIL",      "SMSG",     "SOSO",     "SYS_WARN", "TEMP",     "TSDF",     "TSDFD",   "TSDFW",   "UOU2T14D",
      "UOU2T3YW", "WATL",     "WINDFOR",  "YAFM",     "YATL",     "mibm_mid"};
  return datasets;
}

// The old connection is taken out under the lock, but closing it and opening the new one happen
// outside, so connected() does not wait on the network. Meanwhile, and after a failed Open, none
// is held: connected() gives false and Next an empty arrival.
Status IrisFeed::Connect() {
  std::shared_ptr<iris::QueueConnection> held;
  {
    std::lock_guard lock(mu_);
    held = std::move(connection_);
  }
  if (held) held->Close();
  Result<std::unique_ptr<iris::QueueConnection>> opened = iris::QueueConnection::Open(settings_);
  if (!opened) return Fail(opened.error());
  {
    std::lock_guard lock(mu_);
    connection_ = std::move(*opened);
    bodyFormSaid_ = false;
  }
  Logf(LogLevel::kNotice, "connected to IRIS queue {} as client {}", settings_.queue, settings_.token.clientId);
  return Ok();
}

Status IrisFeed::ConnectAtStart(std::stop_token stop, int attempts, std::chrono::nanoseconds delay,
                                std::chrono::nanoseconds maxDelay) {
  Status connected = Connect();
  // With attempts = 3 the loop runs for attempt 1 and 2: three connections tried in all, with a
  // wait before the second and the third. The last failure is returned to the caller, not logged
  // here.
  for (int attempt = 1; !connected && attempt < attempts; ++attempt) {
    if (connected.error().kind() != ErrorKind::kLostConnection) return connected;
    LogLine(LogLevel::kWarning, connected.error().Wrap("connecting to IRIS").text());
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
  // The share is taken by the size of the body as received, before the rows and the payload built
  // from it add to what is held.
  std::optional<ByteBudget::Share> share = TakeInFlight(budget_, message->body.size(), stop);
  if (!share) return {};  // stopped: the delivery stays unsettled
  // Read before the message is moved into PrepareIris, after which this pointer is null.
  const bool deadLettered = message->deadLettered;
  const std::string reason = message->deadLetterReason;
  PreparedIris prepared = PrepareIris(std::move(message));
  prepared.message.Budget = std::move(*share);
  NoteBodyForm(prepared);
  // Comes after PrepareIris, since the log line names the dataset it found, and before the message
  // is moved into the arrival.
  if (deadLettered) NoteDeadLetter(prepared.message, reason);
  return {.message = std::make_shared<ParsedMessage>(std::move(prepared.message)), .failure = std::nullopt};
}

// The first body of each connection says which form IRIS sends; every body
// is counted by its form.
void IrisFeed::NoteBodyForm(const PreparedIris& prepared) {
  const std::string_view form = prepared.form ? transform::IrisBodyFormName(*prepared.form) : kUnreadableBody;
  // Called before the lock is taken, so the observer does not run while mu_ is held here.
  if (observer_.bodyForm) observer_.bodyForm(form);
  std::lock_guard lock(mu_);
  if (bodyFormSaid_) return;
  bodyFormSaid_ = true;
  Logf("IRIS body form: {}", form);
}

void IrisFeed::NoteDeadLetter(const ParsedMessage& message, std::string_view reason) {
  if (observer_.deadLetter) observer_.deadLetter();
  Logf(LogLevel::kWarning, "IRIS message {} ({}) received from the dead-letter sub-queue{}", message.MessageID, message.MessageType,
       reason.empty() ? std::string() : fmt::format(" (dead-lettered: {})", reason));
}

std::shared_ptr<iris::QueueConnection> IrisFeed::current() const {
  std::lock_guard lock(mu_);
  return connection_;
}

}  // namespace voltarine::app
