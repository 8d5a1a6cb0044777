#include "iris/iris_feed.h"

#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/sleep.h"
#include "loading/dataset_tables.h"
#include "loading/ledger.h"
#include "transform/iris_records.h"

namespace voltarine::iris {
namespace {

using ingest::Delivery;

// Reconnections (and the first connection's retries) back off: 3 s, doubled
// with each failure in a row, up to a minute (a queue that another
// connection still holds after a crash may stay held for a while).
constexpr std::chrono::nanoseconds kReconnectDelay = std::chrono::seconds(3);
constexpr std::chrono::nanoseconds kMaxReconnectDelay = std::chrono::seconds(60);

constexpr metrics::Definition kBodies{"voltarine_iris_bodies_total",
                                      "IRIS message bodies received, by the form they came in (array, object, "
                                      "string-wrapped array, string-wrapped object, unreadable).",
                                      metrics::Type::kCounter, "form"};
constexpr metrics::Definition kDeadLetters{"voltarine_iris_dead_letters_received_total",
                                           "IRIS messages received from the queue's dead-letter sub-queue.",
                                           metrics::Type::kCounter, ""};
// The forms a body may take; anything else is "unreadable", the fallback series.
const std::vector<std::string> kBodyForms = {"array", "object", "string-wrapped array", "string-wrapped object"};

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
  for (const transform::IrisField field : records.front().fields()) {
    if (field.name == "dataset" && field.kind == transform::JsonKind::kString) return std::string(field.text);
  }
  return {};
}

ParsedMessage Rejected(ParsedMessage out, Error why) {
  out.Rejection = why.WithKind(ErrorKind::kMessageContent);
  return out;
}

// What storing a message's records in its dataset's table came to; values
// that did not fit their column are logged and counted.
Status Reported(Result<loading::StoreReport> stored, ingest::Telemetry* telemetry,
                const loading::DatasetMessage& dataset) {
  if (!stored) return Fail(stored.error());
  if (stored->valuesNotFitting > 0) {
    if (telemetry) telemetry->ValuesNotFitting(dataset.dataset, stored->valuesNotFitting);
    Logf(LogLevel::kWarning,
         "{} values of message {} ({}) did not fit their column: left null there, kept in the record",
         stored->valuesNotFitting, dataset.messageId, dataset.dataset);
  }
  return Ok();
}

Status StoreDataset(loading::DatasetTables& tables, ingest::Telemetry* telemetry, loading::DatasetMessage& dataset) {
  return Reported(tables.Store(dataset), telemetry, dataset);
}

// Several messages' records, in order, in one round trip while none changes
// a table (loading::DatasetTables::StoreMany): a status per message.
std::vector<Status> StoreDatasets(loading::DatasetTables& tables, ingest::Telemetry* telemetry,
                                  std::span<ParsedMessage* const> messages) {
  std::vector<loading::DatasetMessage*> datasets;
  datasets.reserve(messages.size());
  for (ParsedMessage* message : messages) datasets.push_back(&std::get<loading::DatasetMessage>(message->Rows));
  std::vector<Result<loading::StoreReport>> stored = tables.StoreMany(datasets);
  std::vector<Status> out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) out.push_back(Reported(std::move(stored[i]), telemetry, *datasets[i]));
  return out;
}

}  // namespace

void IrisMetrics::Add(metrics::Registry& registry) {
  bodies_ = &registry.Add(kBodies, kBodyForms, std::string(kUnreadableBody));
  deadLetters_ = &registry.Add(kDeadLetters);
}

void IrisMetrics::Body(std::string_view form) {
  if (bodies_) bodies_->For(form).Add();
}

void IrisMetrics::DeadLetter() {
  if (deadLetters_) deadLetters_->Only().Add();
}

PreparedIris PrepareIris(std::shared_ptr<const iris::QueueMessage> message) {
  PreparedIris prepared{.message = ParsedMessage{
                            .Delivered = std::make_shared<IrisDelivery>(message),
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
  prepared.form = body->form;
  out.MessageType = DatasetOf(*message, body->records);
  if (out.MessageType.empty()) {
    out = Rejected(std::move(out), Error("error parsing data: the message names no dataset"));
    return prepared;
  }
  // Its content whatever its form: the file's text, whether it came wrapped
  // in a JSON string (as IRIS sends it) or not (as the IRIS Archive keeps
  // it), so that the same file from either is one content in the ledger.
  out.ContentDigest =
      loading::ContentKey(out.MessageType, body->unwrapped.empty() ? std::string_view(message->body) : body->unwrapped);
  Result<std::string> payload = transform::EncodeIrisPayload(body->records, out.MessageType, out.MessageID);
  if (!payload) {
    out = Rejected(std::move(out), payload.error().Wrap("error convertinf data to JSON"));
    return prepared;
  }
  out.Payload = std::move(*payload);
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
  // The raw bodies waiting unsettled stay within what the messages in
  // flight may hold, beyond which the receiver would wait for them anyway.
  settings.heldBodyBytes = ingest::kInFlightBodyBytes;
  settings.token =
      iris::TokenRequest{.url = config.IrisTokenUrl, .clientId = config.IrisClientId, .secret = config.IrisSecret};
  return settings;
}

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

Status IrisFeed::ConnectAtStart(std::stop_token stop) {
  Status connected = Connect();
  for (int attempt = 1; !connected && attempt < ingest::kMaxFailedPasses; ++attempt) {
    if (connected.error().kind() != ErrorKind::kLostConnection) break;
    LogLine(LogLevel::kWarning, connected.error().Wrap("connecting to IRIS").text());
    if (!SleepUnlessStopped(stop, ingest::BackoffDelay(kReconnectDelay, kMaxReconnectDelay, attempt))) break;
    connected = Connect();
  }
  if (!connected) return Fail(connected.error().Wrap("Error connecting to IRIS"));
  return connected;
}

Result<ingest::Storage> DatasetStorage(std::shared_ptr<loading::Db> db, ingest::Telemetry* telemetry,
                                       std::unique_ptr<loading::DatasetTables>& tables) {
  tables = std::make_unique<loading::DatasetTables>(std::move(db));
  if (Status made = tables->EnsureSchema(); !made) return Fail(made.error());
  return ingest::Storage{
      .save = [tables = tables.get(), telemetry](ingest::StoredRows& rows, std::string_view) {
        return StoreDataset(*tables, telemetry, std::get<loading::DatasetMessage>(rows));
      },
      .saveMany = [tables = tables.get(), telemetry](std::span<ParsedMessage* const> messages) {
        return StoreDatasets(*tables, telemetry, messages);
      },
      .settleBeside = true,  // its lines are log lines, on standard error
  };
}

Result<ingest::Storage> IrisFeed::PrepareStorage(std::shared_ptr<loading::Db> db, ingest::Telemetry* telemetry) {
  return DatasetStorage(std::move(db), telemetry, tables_);
}

ingest::Intake IrisFeed::Receive(ByteBudget& budget) {
  budget_ = &budget;
  return ingest::Intake{
      .name = "IRIS",
      .next = [this](std::stop_token stop) { return Next(stop); },
      .reconnect = [this] { return Connect(); },
      .reconnectDelay = kReconnectDelay,
      .maxReconnectDelay = kMaxReconnectDelay,
  };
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
  std::optional<ByteBudget::Share> share = ingest::TakeInFlight(budget_, message->body.size(), stop);
  if (!share) return {};  // stopped: the delivery stays unsettled
  const bool deadLettered = message->deadLettered;
  const std::string reason = message->deadLetterReason;
  PreparedIris prepared = PrepareIris(std::move(message));
  prepared.message.Budget = std::move(*share);
  NoteBodyForm(prepared);
  if (deadLettered) NoteDeadLetter(prepared.message, reason);
  return {.message = std::make_shared<ParsedMessage>(std::move(prepared.message)), .failure = std::nullopt};
}

// The first body of each connection says which form IRIS sends; every body
// is counted by its form.
void IrisFeed::NoteBodyForm(const PreparedIris& prepared) {
  const std::string_view form = prepared.form ? transform::IrisBodyFormName(*prepared.form) : kUnreadableBody;
  metrics_.Body(form);
  std::lock_guard lock(mu_);
  if (bodyFormSaid_) return;
  bodyFormSaid_ = true;
  Logf("IRIS body form: {}", form);
}

void IrisFeed::NoteDeadLetter(const ParsedMessage& message, std::string_view reason) {
  metrics_.DeadLetter();
  Logf(LogLevel::kWarning, "IRIS message {} ({}) received from the dead-letter sub-queue{}", message.MessageID, message.MessageType,
       reason.empty() ? std::string() : fmt::format(" (dead-lettered: {})", reason));
}

std::shared_ptr<iris::QueueConnection> IrisFeed::current() const {
  std::lock_guard lock(mu_);
  return connection_;
}

}  // namespace voltarine::iris
