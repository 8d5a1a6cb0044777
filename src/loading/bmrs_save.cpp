// Storing one message's decoded rows with its ledger entry.
#include "loading/bmrs_save.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "loading/bmrs_decode.h"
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
// ledgerParams must outlive the statements.
std::vector<Statement> InsertStatements(DecodedMessage& message, std::span<const std::string, 3> ledgerParams) {
  FillStorageTimes(message.rows);
  std::vector<Statement> statements;
  statements.reserve(message.rows.size() + 1);
  for (const DecodedRow& row : message.rows) statements.push_back(Statement{message.record->insertSql, row.values});
  if (!ledgerParams[0].empty()) statements.push_back(LedgerEntry(ledgerParams));
  return statements;
}

// The failure of a message that could not be handed to the database.
Error SaveException(const DecodedMessage& message, const char* what) {
  return Error(fmt::format("error storing {} rows: {}", message.record->name, what), ErrorKind::kDatabaseUnavailable);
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
  const PendingSave one[] = {{.message = &message, .messageId = messageId}};
  return std::move(SaveDecodedMessages(db, one).front());
}

std::vector<Status> SaveDecodedMessages(Db& db, std::span<const PendingSave> messages) {
  std::vector<Status> out(messages.size(), Ok());
  std::vector<std::size_t> stored;  // the messages of a catalogued flow, by index
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].message->record) {
      stored.push_back(i);
    } else {
      PrintNotAccountedFor(messages[i].message->messageType);
    }
  }
  if (stored.empty()) return out;
  try {
    std::vector<std::array<std::string, 3>> ledgerParams;
    std::vector<std::vector<Statement>> statements;
    std::vector<std::span<const Statement>> transactions;
    ledgerParams.reserve(stored.size());
    statements.reserve(stored.size());
    for (std::size_t i : stored) {
      DecodedMessage& message = *messages[i].message;
      auto& params = ledgerParams.emplace_back(
          std::array{std::string(messages[i].messageId), message.record->name, message.contentDigest});
      transactions.emplace_back(statements.emplace_back(InsertStatements(message, params)));
    }
    std::vector<Status> results = db.ExecTransactions(transactions);
    for (std::size_t k = 0; k < stored.size(); ++k) out[stored[k]] = std::move(results[k]);
  } catch (const std::exception& e) {
    // Nothing was sent, or the transaction was rolled back while unwinding.
    for (std::size_t i : stored) out[i] = Fail(SaveException(*messages[i].message, e.what()));
  } catch (...) {
    for (std::size_t i : stored) out[i] = Fail(SaveException(*messages[i].message, "unknown exception"));
  }
  return out;
}

}  // namespace voltarine::loading
