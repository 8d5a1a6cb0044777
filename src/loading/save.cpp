// Storing one message's decoded rows with its ledger entry.
#include "loading/save.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "loading/decode.h"
#include "loading/ledger.h"

namespace voltarine::loading {

namespace {

// Index in DecodedRow::values of CreatedAt and UpdatedAt (the fields after ID).
constexpr std::size_t kCreatedAt = 0;
constexpr std::size_t kUpdatedAt = 1;

// One instant per row for both times the row did not carry.
void FillStorageTimes(std::vector<DecodedRow>& rows) {
  for (DecodedRow& row : rows) {
    if (!row.values[kCreatedAt].empty() && !row.values[kUpdatedAt].empty()) continue;
    const std::string now = FormatInstant(std::chrono::system_clock::now());
    if (row.values[kCreatedAt].empty()) row.values[kCreatedAt] = now;
    if (row.values[kUpdatedAt].empty()) row.values[kUpdatedAt] = now;
  }
}

// One upsert per row, then the ledger entry (when the message has an id).
// The rows go first so that values the database refuses are refused again on
// a redelivery, whose ledger entry is then that of the quarantined copy.
Status InsertRows(Db& db, DecodedMessage& message, std::string_view messageId) {
  FillStorageTimes(message.rows);
  const std::string ledgerParams[] = {std::string(messageId), message.record->name};
  std::vector<Statement> statements;
  statements.reserve(message.rows.size() + 1);
  for (const DecodedRow& row : message.rows) statements.push_back(Statement{message.record->insertSql, row.values});
  if (!messageId.empty()) statements.push_back(LedgerEntry(ledgerParams));
  return db.ExecTransaction(statements);
}

void PrintNotAccountedFor(std::string_view messageType) {
  fmt::print(stdout, "{} message is not accounted for\n", messageType);
  std::fflush(stdout);
}

}  // namespace

Result<DecodedMessage> DecodeMessage(std::string_view messageType, const std::vector<transform::Row>& body) {
  const FlowRecord* record = FindFlow(messageType);
  DecodedMessage message{.messageType = std::string(messageType), .record = record, .rows = {}};
  if (!record) return message;
  try {
    auto rows = DecodeRows(*record, body);
    if (!rows) return Fail(rows.error().WithKind(ErrorKind::kMessageContent));
    message.rows = std::move(*rows);
    return message;
  } catch (const std::exception& e) {
    return Failf(ErrorKind::kMessageContent, "error storing {} rows: {}", record->name, e.what());
  } catch (...) {
    return Failf(ErrorKind::kMessageContent, "error storing {} rows: unknown exception", record->name);
  }
}

Status SaveDecodedMessage(Db& db, DecodedMessage& message, std::string_view messageId) {
  if (!message.record) {
    PrintNotAccountedFor(message.messageType);
    return Ok();
  }
  try {
    return InsertRows(db, message, messageId);
  } catch (const std::exception& e) {
    // Nothing was sent, or the transaction was rolled back while unwinding.
    return Failf(ErrorKind::kDatabaseUnavailable, "error storing {} rows: {}", message.record->name, e.what());
  } catch (...) {
    return Failf(ErrorKind::kDatabaseUnavailable, "error storing {} rows: unknown exception", message.record->name);
  }
}

}  // namespace voltarine::loading
