// The flow models and the insertion of one message's rows.
#include "loading/save.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "loading/decode.h"
#include "loading/model.h"

namespace voltarine::loading {

namespace {

// Every flow's record type: the catalogue entry selects table and fields.
class FlowModel final : public Model {
 public:
  explicit FlowModel(const FlowRecord& record) : record_(record) {}
  const FlowRecord& Record() const override { return record_; }
  Status Create(std::string_view jsonBody, Db& db, const WhileExecuting& alongside) const override;

 private:
  const FlowRecord& record_;
};

// Index in DecodedRow::values of CreatedAt and UpdatedAt (the fields after ID).
constexpr std::size_t kCreatedAt = 0;
constexpr std::size_t kUpdatedAt = 1;

// One transaction of one single-row upsert per row, sent as one pipeline.
Status InsertRows(const FlowRecord& record, std::vector<DecodedRow>& rows, Db& db,
                  const WhileExecuting& alongside) {
  std::vector<Statement> inserts;
  inserts.reserve(rows.size());
  for (DecodedRow& row : rows) {
    // One instant per row for both times the row did not carry.
    if (row.values[kCreatedAt].empty() || row.values[kUpdatedAt].empty()) {
      const std::string now = FormatInstant(std::chrono::system_clock::now());
      if (row.values[kCreatedAt].empty()) row.values[kCreatedAt] = now;
      if (row.values[kUpdatedAt].empty()) row.values[kUpdatedAt] = now;
    }
    inserts.push_back(Statement{record.insertSql, row.values});
  }
  return db.ExecTransaction(inserts, alongside);
}

// The rows of a message of the given flow (nullptr: outside the catalogue,
// nothing decoded).
Result<DecodedMessage> Decode(const FlowRecord* record, std::string_view messageType,
                              std::string_view jsonBody) {
  DecodedMessage message{.messageType = std::string(messageType), .record = record, .rows = {}};
  if (!record) return message;
  try {
    auto rows = DecodeRows(*record, jsonBody);
    if (!rows) return Fail(rows.error());
    message.rows = std::move(*rows);
    return message;
  } catch (const std::exception& e) {
    return Failf("error storing {} rows: {}", record->name, e.what());
  } catch (...) {
    return Failf("error storing {} rows: unknown exception", record->name);
  }
}

Status FlowModel::Create(std::string_view jsonBody, Db& db, const WhileExecuting& alongside) const {
  Result<DecodedMessage> message = Decode(&record_, record_.name, jsonBody);
  if (!message) return Fail(message.error());
  return SaveDecodedMessage(db, *message, alongside);
}

void PrintNotAccountedFor(std::string_view messageType) {
  fmt::print(stdout, "{} message is not accounted for\n", messageType);
  std::fflush(stdout);
}

}  // namespace

std::vector<std::unique_ptr<Model>> getSliceOfModels() {
  std::vector<std::unique_ptr<Model>> models;
  models.reserve(Catalogue().size());
  for (const FlowRecord& r : Catalogue()) models.push_back(std::make_unique<FlowModel>(r));
  return models;
}

std::unique_ptr<Model> getModelByName(std::string_view modelName) {
  const FlowRecord* record = FindFlow(modelName);
  if (!record) {
    PrintNotAccountedFor(modelName);
    return nullptr;
  }
  return std::make_unique<FlowModel>(*record);
}

Result<DecodedMessage> DecodeMessage(std::string_view messageType, std::string_view jsonBody) {
  return Decode(FindFlow(messageType), messageType, jsonBody);
}

Status SaveDecodedMessage(Db& db, DecodedMessage& message, const WhileExecuting& alongside) {
  if (!message.record) {
    PrintNotAccountedFor(message.messageType);
    return Ok();
  }
  try {
    return InsertRows(*message.record, message.rows, db, alongside);
  } catch (const std::exception& e) {
    // Nothing was sent, or the transaction was rolled back while unwinding.
    return Failf("error storing {} rows: {}", message.record->name, e.what());
  } catch (...) {
    return Failf("error storing {} rows: unknown exception", message.record->name);
  }
}

Status SaveMessageToDb(Db& db, std::string_view messageType, std::string_view jsonBody,
                       const WhileExecuting& alongside) {
  Result<DecodedMessage> message = DecodeMessage(messageType, jsonBody);
  if (!message) return Fail(message.error());
  return SaveDecodedMessage(db, *message, alongside);
}

}  // namespace voltarine::loading
