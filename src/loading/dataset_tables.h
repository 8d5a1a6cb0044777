// The IRIS dataset tables: schema "iris", one table per dataset, made from
// the records themselves.
//
// The IRIS source delivers records of many datasets in the Insights API's
// JSON format, whose fields are not listed anywhere ahead of time. Each
// dataset gets its table on its first message, and a column for each field
// the first time the field carries a value; the column rules (names, the
// type rule, which values fit) are in dataset_columns.h.
//
// A table, iris."<dataset name in lower case>" (the name must match
// [A-Za-z0-9_]{1,60}, else kMessageContent), holds:
//   id           bigint generated always as identity primary key
//   received_at  timestamptz not null default now()   (the storing transaction's start)
//   message_id   text   (NULL when the message had no id)
//   source_file  text   (NULL when empty)
//   record       jsonb not null   (the record's text as received; jsonb
//                                  keeps the last of repeated keys and its
//                                  own key order)
// then one column per field, in the order the fields were first seen.
//
// StoreMany writes several messages in order, each in a transaction of its
// own as Store writes it, sent together in one round trip
// (Db::ExecTransactions) while none of them changes a table: a message that
// needs a new table or new columns is stored alone, once the messages before
// it are settled, and so is, once more, a message whose table's columns
// changed under the loader (see below). One message's failure (its content,
// a redelivery) leaves the others as they would be alone: those before it
// committed, those after it sent again; a failure of the database gives
// every message not yet committed its error.
//
// Store writes one message in one transaction, sent as one pipeline (one
// round trip): when the table or columns are new, the DDL first (under a
// transaction-scoped advisory lock, with IF NOT EXISTS, so two processes
// meeting on one table wait for each other rather than fail), then the
// records in order, as prepared multi-row INSERTs of 32, 16, 8, 4, 2 or 1
// rows that name every column of the table (NULL where a record lacks the
// field; a column made by hand with a default or NOT NULL is named only by
// the records that fill it), so each table needs at most six prepared texts
// whatever fields its records leave out (what the message gives every row,
// its id, source file and own time, is sent once per INSERT and named by
// each of its rows), then the ledger
// entry (ledger.h; flow = dataset name) when the message id is not empty.
// A table that reaches PostgreSQL's limit of 1600 columns (dropped columns
// count, as PostgreSQL counts them) keeps storing its records: a field that
// would need a new column is kept in `record` alone, counted in StoreReport
// and logged once per table. A message already in the ledger fails
// with kind kDuplicate and stores nothing. Any failure rolls back the whole
// transaction, DDL included.
//
// Values are checked in C++ before they are sent: a value that does not fit
// its column is sent as NULL and counted in StoreReport, and a record that
// jsonb cannot hold fails the message with kind kMessageContent before
// anything is sent, so PostgreSQL does not refuse a statement for the
// message's values. What it may still refuse, it refuses for a column made
// by hand with a constraint of its own (NOT NULL, CHECK, a domain is simply
// never filled): kind kMessageContent, as db.h classes data and integrity
// errors. Other failures keep the database's kinds (kDatabaseUnavailable).
//
// What the object knows: the columns of each table it has used, read from
// the catalogue (pg_attribute, with their real types) on a dataset's first
// use, so a restart, or a column added by hand or by another writer, is
// respected; after that no catalogue query of its own is made for the
// dataset until the table changes. Any failure other than kDuplicate
// forgets the table, which is read again on its next use, and a transaction
// that made the table or added columns has it read again on the next use.
//
// A column whose type an operator changes while the program runs. Values
// are checked against the type read, and a stale type lets PostgreSQL cast
// them silently (50.6 checked as numeric and stored as 51 in what is now an
// integer column) or refuse them. So each transaction on a known table
// starts with a guard (in the same round trip): a statement that fails
// when a column the object read or made (its name, type oid and modifier)
// is no longer in the table as such. When a message fails, the table is
// read again; if one of its known columns did change (its type, or it was
// dropped or renamed), that is logged and the message is tried once more
// against the table as it is now, so it is stored under the new type
// instead of being quarantined. A column added by someone else is no
// change: it is met as before (ADD COLUMN IF NOT EXISTS, or the next read). Values
// that PostgreSQL itself rounds when they fit (more decimals than a
// numeric(p,s) column keeps; numeric(p,0) holds whole numbers) are logged
// once per table and column.
// One column race is left: a column of the same name added by another
// writer with another type between the catalogue read and this process's
// ADD COLUMN IF NOT EXISTS gets this process's values by an assignment cast
// (or the message fails, and the table is read again).
//
// Knows nothing of AMQP. Not thread-safe: one thread (the loader) uses an
// object; the Db may be shared. Exceptions never leave Store or
// EnsureSchema except std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "loading/db.h"
#include "transform/iris_records.h"

namespace voltarine::loading {

inline constexpr std::string_view kDatasetSchema = "iris";

struct DatasetMessage {
  std::string dataset;     // e.g. "BOALF"
  std::string messageId;   // empty: no ledger entry
  std::string sourceFile;  // e.g. "BOALF_202406011035_12345.json"
  std::vector<transform::IrisRecord> records;
  std::string contentDigest = {};  // of the message as received, kept in its ledger entry
  // When the message was received, as timestamptz text, for received_at
  // (an archive file's upload time); empty: the storing transaction's start.
  std::string receivedAt = {};
};

struct StoreReport {
  std::size_t rowsStored = 0;
  std::size_t valuesNotFitting = 0;  // values sent as NULL because they did not fit their column
  std::size_t valuesBeyondColumnLimit = 0;  // values of fields left without a column (the table is full)
  std::size_t columnsAdded = 0;  // columns this object did not know of, added (IF NOT EXISTS)
  bool tableCreated = false;     // the table was missing when the message was planned
};

// What a DatasetTables knows of one table, and one message planned and
// waiting to be sent (dataset_tables.cpp).
struct KnownDatasetTable;
struct PendingDatasetStore;

// The table name of a dataset ("boalf" for "BOALF"); kMessageContent for a
// name outside [A-Za-z0-9_]{1,60}.
[[nodiscard]] Result<std::string> DatasetTableName(std::string_view dataset);

class DatasetTables {
 public:
  explicit DatasetTables(std::shared_ptr<Db> db);
  ~DatasetTables();
  DatasetTables(const DatasetTables&) = delete;
  DatasetTables& operator=(const DatasetTables&) = delete;

  // Creates the schema when missing, and the ledger and quarantine tables
  // (ledger.h) when missing. Run once at start; Store also creates the
  // schema with a dataset's first table.
  [[nodiscard]] Status EnsureSchema();

  // Stores one message (see above). The records' bytes are moved into the
  // statement's parameters, not copied, and moved back once it is done:
  // the message is as it was when Store returns.
  [[nodiscard]] Result<StoreReport> Store(DatasetMessage& message);
  // Stores several messages (see above): a result per message, in order,
  // each as Store would give it. Each message is as it was when it returns.
  [[nodiscard]] std::vector<Result<StoreReport>> StoreMany(std::span<DatasetMessage* const> messages);

 private:
  // What is wrong with a message before anything is planned: its dataset's
  // name, or a record jsonb cannot hold (kMessageContent).
  [[nodiscard]] Result<std::string> CheckMessage(const DatasetMessage& message) const;
  // The message planned against the known table, its statements made.
  [[nodiscard]] std::unique_ptr<PendingDatasetStore> Prepare(const std::string& name, KnownDatasetTable& known,
                                                             DatasetMessage& message);
  // What became of a prepared message once its transaction ended (done):
  // the plan joins what is known of the table when it committed; a failure
  // other than kDuplicate forgets the table unless forget is false (the
  // caller forgets it once no other plan points at it).
  [[nodiscard]] Result<StoreReport> Finish(PendingDatasetStore& pending, Status done, bool forget = true);
  // After a failure (not kDuplicate) of a message on a table that existed:
  // the table read again, and the message stored once more when its
  // columns changed since believed; else the failure stands.
  [[nodiscard]] Result<StoreReport> RetryIfChanged(const std::string& name, const std::vector<std::string>& believed,
                                                   DatasetMessage& message, Result<StoreReport> failed);
  // The messages of batch sent together, their results put in out.
  void StoreTogether(std::vector<std::unique_ptr<PendingDatasetStore>>& batch,
                     std::vector<Result<StoreReport>>& out);
  // The table's columns, read from the catalogue when not known.
  [[nodiscard]] Result<KnownDatasetTable*> Known(const std::string& table);
  // One attempt at storing the message in the known table (see Store).
  [[nodiscard]] Result<StoreReport> storeIn(const std::string& name, KnownDatasetTable& known,
                                            DatasetMessage& message);

  // Constant after construction.
  const std::shared_ptr<Db> db_;

  // Touched by the one thread that uses the object.
  std::unordered_map<std::string, std::unique_ptr<KnownDatasetTable>> tables_;
  std::set<std::pair<std::string, std::string>> roundedSaid_;  // (table, column) whose rounding was logged
};

}  // namespace voltarine::loading
