// Storing IRIS messages in their dataset tables: what is known of each
// table, the plan of one message (new columns, one parameter row per
// record), and the one pipelined transaction that carries it out.
#include "loading/dataset_tables.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "loading/bmrs_catalogue.h"
#include "loading/dataset_columns.h"
#include "loading/ledger.h"
#include "loading/schema.h"

namespace voltarine::loading {

using transform::IrisField;
using transform::JsonKind;

namespace {

constexpr std::size_t kMaxDatasetName = 60;

// Every DDL of the iris schema runs under this transaction-scoped lock
// (the bytes of "voltiris"), so that two processes creating one table or
// column wait for each other instead of failing on the catalogue's unique
// indexes; IF NOT EXISTS then sees what the other one committed.
constexpr std::string_view kDdlLock = "SELECT pg_advisory_xact_lock(8534159066131491187)";
// IF NOT EXISTS on something that exists says so in a notice; libpq would
// print it on standard error.
constexpr std::string_view kQuietNotices = "SET LOCAL client_min_messages = warning";
constexpr std::string_view kCreateSchema = "CREATE SCHEMA IF NOT EXISTS iris";

// The columns of one table in the iris schema, with what the loader needs
// to know of them; no rows when the table is missing, one row with an empty
// name for a table without columns.
constexpr std::string_view kTableColumns =
    "SELECT c.relkind, a.attname, a.atttypid, a.atttypmod, format_type(a.atttypid, a.atttypmod), "
    "a.attgenerated <> '' OR a.attidentity <> '', "
    "(SELECT max(d.attnum) FROM pg_catalog.pg_attribute d WHERE d.attrelid = c.oid AND d.attnum > 0), "
    "a.atthasdef OR a.attnotnull "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "WHERE n.nspname = 'iris' AND c.relname = $1 ORDER BY a.attnum";

// The guard at the head of each transaction on a table the object knows:
// it fails (invalid input for an integer, the text naming the columns)
// when a column the loader read, $2 as "name type-oid typmod" items, is no
// longer in the table as read: dropped, renamed, or of another type or
// modifier (columns added by others are not its concern). It costs no round
// trip of its own. The failing branch depends on what the catalogue holds,
// so the planner cannot fold it into an error when nothing changed.
constexpr std::string_view kColumnsGuard =
    "SELECT CASE WHEN m IS NULL THEN 0 ELSE ('columns changed since the loader read them: ' || m)::int END "
    "FROM (SELECT pg_catalog.string_agg(k.part, ', ') AS m FROM pg_catalog.unnest($2::text[]) AS k(part) "
    "WHERE k.part NOT IN (SELECT a.attname::text || ' ' || a.atttypid::text || ' ' || a.atttypmod::text "
    "FROM pg_catalog.pg_attribute a WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped)) c";

// One column as kColumnsGuard writes it.
std::string ColumnPart(std::string_view name, std::string_view typeOid, std::string_view typmod) {
  return fmt::format("{} {} {}", name, typeOid, typmod);
}

// The columns of a table as CreateTableSql makes it.
std::vector<std::string> CreatedColumns() {
  return {ColumnPart("id", "20", "-1"), ColumnPart("received_at", "1184", "-1"), ColumnPart("message_id", "25", "-1"),
          ColumnPart("source_file", "25", "-1"), ColumnPart("record", "3802", "-1")};
}

// A text[] literal of items.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Whether a column of before is missing from after (items of ColumnPart).
bool ColumnsChanged(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  return std::any_of(before.begin(), before.end(),
                     [&](const std::string& c) { return std::find(after.begin(), after.end(), c) == after.end(); });
}

// The fixed columns the loader writes.
constexpr std::string_view kWrittenFixed[] = {"message_id", "source_file", "record"};
// What the message gives every row of it (its id, its source file and, when
// it has one, its time): sent once per INSERT as its first parameters, which
// each row names, rather than once per row.
constexpr std::size_t kMessageIdParam = 0;
constexpr std::size_t kSourceFileParam = 1;
constexpr std::size_t kReceivedAtParam = 2;
// A row's own fixed parameter, ahead of its fields': the record.
constexpr std::size_t kRowFixedParams = 1;
// received_at, named in a row (after every other column) only when the
// message gives its own time; else the column's default (the transaction's
// start) fills it.
constexpr std::uint32_t kReceivedAtColumn = std::numeric_limits<std::uint32_t>::max();

bool IsDatasetNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsAsciiDigit(c) || c == '_';
}

int ParseInt(std::string_view text) {
  int v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// One column of a dataset table that a field may fill.
struct Column {
  std::string name;
  DatasetColumnType type;
  bool writable = true;  // not generated, not an identity
  // A column with a default or NOT NULL (made by hand) is named in an
  // INSERT only when the record fills it, so that it keeps its default.
  bool nullWhenAbsent = true;
};

// One record's row: the columns it fills, in table order, and its
// parameters (the record first, then one per column but received_at, whose
// value is the message's).
struct Row {
  std::vector<std::uint32_t> columns;
  std::vector<std::string> params;
  std::vector<std::uint8_t> nulls;
};

// One INSERT of consecutive rows that fill the same columns: a multi-row
// VALUES list costs the server much less than a statement per row. Its
// parameters: the message's (MessageParams), then the rows' in order.
struct Batch {
  std::vector<std::uint32_t> columns;
  std::uint32_t rows = 0;
  std::vector<std::string> params;
  std::vector<std::uint8_t> nulls;
  const std::string* sql = nullptr;
};

// Rows per INSERT at most, and parameters per statement at most (the
// protocol counts them in 16 bits).
constexpr std::uint32_t kMaxBatchRows = 32;
// PostgreSQL's limit of columns per table; dropped columns count too.
constexpr std::size_t kMaxColumns = 1600;
constexpr std::size_t kMaxParams = 65535;

// Field names to column indexes, looked up by the records' views of their
// names without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using FieldColumns = std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>>;

// A column set and a number of rows: the key of an INSERT text.
using InsertKey = std::pair<std::vector<std::uint32_t>, std::uint32_t>;

// A value bound for one column of a row, before the row is put in order.
struct Cell {
  std::uint32_t column;
  std::string param;
  bool null;
};

// What the object knows of one table.
struct Table {
  std::string name;       // boalf
  std::string qualified;  // iris."boalf"
  bool exists = false;
  // Column numbers taken in the table, dropped ones included: what counts
  // against kMaxColumns.
  std::size_t slotsUsed = 0;
  bool limitSaid = false;       // the column limit was logged
  // Every column (fixed ones too) as kColumnsGuard writes it, as read or
  // made by the loader, and as the guard's parameter.
  std::vector<std::string> readColumns;
  std::string guardParam;
  std::vector<Column> columns;  // the field columns, in table order
  std::unordered_map<std::string, std::uint32_t> byColumn;  // column name -> index in columns
  FieldColumns byField;   // field name -> index, for names met before
  std::map<InsertKey, std::string> inserts;  // column set and rows -> INSERT text
};

// One message's work: the columns it adds and a row per record. Nothing of
// it joins the table's knowledge before the transaction commits.
struct Plan {
  Table* table = nullptr;
  std::vector<Column> newColumns;  // their indexes follow the table's columns
  std::unordered_map<std::string, std::uint32_t> newByColumn;
  FieldColumns newByField;
  std::map<InsertKey, std::string> newInserts;
  std::vector<Batch> batches;
  std::size_t notFitting = 0;
  std::size_t beyondLimit = 0;  // values of fields left without a column: the table is full
  std::map<std::uint32_t, std::string> rounded;  // column -> the first value PostgreSQL will round there

  const Column& At(std::uint32_t i) const {
    return i < table->columns.size() ? table->columns[i] : newColumns[i - table->columns.size()];
  }
};

// The index of a field's column in one of the two name maps, remembered
// under the field's name once found; columnName is computed on first need.
const std::uint32_t* FindColumn(FieldColumns& byField, const std::unordered_map<std::string, std::uint32_t>& byColumn,
                                std::string_view field, std::optional<std::string>& columnName) {
  if (auto it = byField.find(field); it != byField.end()) return &it->second;
  if (!columnName) columnName = ColumnNameFor(field);
  auto it = byColumn.find(*columnName);
  if (it == byColumn.end()) return nullptr;
  return &byField.emplace(std::string(field), it->second).first->second;
}

// The column a field goes to, made in the plan when it is new and the value
// is not null; nullptr when a null field has no column yet.
const std::uint32_t* ColumnOf(Plan& plan, const IrisField& field) {
  Table& table = *plan.table;
  std::optional<std::string> columnName;
  if (auto* i = FindColumn(table.byField, table.byColumn, field.name, columnName)) return i;
  if (auto* i = FindColumn(plan.newByField, plan.newByColumn, field.name, columnName)) return i;
  if (field.kind == JsonKind::kNull) return nullptr;
  if (table.slotsUsed + plan.newColumns.size() >= kMaxColumns) {
    ++plan.beyondLimit;  // kept in the record alone
    return nullptr;
  }
  const auto index = static_cast<std::uint32_t>(table.columns.size() + plan.newColumns.size());
  plan.newColumns.push_back(Column{*columnName, TypeForValue(field), true, true});
  plan.newByColumn.emplace(*columnName, index);
  return &plan.newByField.emplace(std::string(field.name), index).first->second;
}

// The record's bytes are moved into its row (GiveBackRecords returns them).
Row PlanRow(Plan& plan, transform::IrisRecord& record) {
  std::vector<Cell> cells;
  cells.reserve(record.fieldCount());
  for (const IrisField field : record.fields()) {
    const std::uint32_t* index = ColumnOf(plan, field);
    if (!index) continue;
    const Column& column = plan.At(*index);
    const bool taken = std::any_of(cells.begin(), cells.end(), [&](const Cell& c) { return c.column == *index; });
    if (taken || !column.writable) {  // a second field of one column (hash collision), or a column not to write
      plan.notFitting += field.kind != JsonKind::kNull;
      continue;
    }
    Cell cell{*index, {}, field.kind == JsonKind::kNull};
    if (!cell.null && !FitValue(field, column.type, cell.param)) {
      cell.null = true;
      ++plan.notFitting;
    } else if (!cell.null && RoundedByColumn(field, column.type)) {
      plan.rounded.emplace(*index, std::string(field.text));
    }
    cells.push_back(std::move(cell));
  }
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.column < b.column; });
  Row row;
  row.columns.reserve(cells.size());
  row.params.reserve(kRowFixedParams + cells.size());
  row.nulls.reserve(kRowFixedParams + cells.size());
  row.params.push_back(std::move(record.raw));
  row.nulls.push_back(0);
  for (Cell& cell : cells) {
    row.columns.push_back(cell.column);
    row.params.push_back(std::move(cell.param));
    row.nulls.push_back(cell.null);
  }
  return row;
}

// Every row names every column a record may leave out, as NULL when it
// does: an INSERT text per table and number of rows, whatever fields each
// record happens to carry (statements do not multiply with sparse records);
// and received_at, last, when the message gives its own time.
void NameEveryColumn(const Plan& plan, const DatasetMessage& message, std::vector<Row>& rows) {
  const auto total = static_cast<std::uint32_t>(plan.table->columns.size() + plan.newColumns.size());
  for (Row& row : rows) {
    Row wide;
    wide.columns.reserve(total);
    wide.params.reserve(kRowFixedParams + total);
    wide.nulls.reserve(kRowFixedParams + total);
    wide.params.assign(std::make_move_iterator(row.params.begin()),
                       std::make_move_iterator(row.params.begin() + kRowFixedParams));
    wide.nulls.assign(row.nulls.begin(), row.nulls.begin() + kRowFixedParams);
    std::size_t next = 0;  // the row's next own column
    for (std::uint32_t i = 0; i < total; ++i) {
      const bool own = next < row.columns.size() && row.columns[next] == i;
      const Column& column = plan.At(i);
      if (!own && (!column.writable || !column.nullWhenAbsent)) continue;
      wide.columns.push_back(i);
      if (own) {
        wide.params.push_back(std::move(row.params[kRowFixedParams + next]));
        wide.nulls.push_back(row.nulls[kRowFixedParams + next]);
        ++next;
      } else {
        wide.params.emplace_back();
        wide.nulls.push_back(1);
      }
    }
    if (!message.receivedAt.empty()) wide.columns.push_back(kReceivedAtColumn);
    row = std::move(wide);
  }
}

// The message's parameters at the head of each of its INSERTs: its id and
// source file (NULL when empty), and its time when it gives one.
std::size_t MessageParams(const DatasetMessage& message) { return message.receivedAt.empty() ? 2 : 3; }

void PutMessageParams(const DatasetMessage& message, Batch& batch) {
  batch.params.push_back(message.messageId);
  batch.params.push_back(message.sourceFile);
  batch.nulls.push_back(message.messageId.empty());
  batch.nulls.push_back(message.sourceFile.empty());
  if (!message.receivedAt.empty()) {
    batch.params.push_back(message.receivedAt);
    batch.nulls.push_back(0);
  }
}

// The records' bytes, lent to the batches' parameters by PlanRow (rows in
// record order, each batch's rows of one width, the record first), go back
// to the records.
void GiveBackRecords(std::vector<Batch>& batches, DatasetMessage& message) {
  const std::size_t head = MessageParams(message);
  std::size_t next = 0;
  for (Batch& batch : batches) {
    if (batch.rows == 0) continue;
    const std::size_t width = (batch.params.size() - head) / batch.rows;
    for (std::uint32_t r = 0; r < batch.rows && next < message.records.size(); ++r) {
      message.records[next++].raw = std::move(batch.params[head + r * width]);
    }
  }
}

// Gives the records' bytes back however the transaction ends.
class RecordsLent {
 public:
  RecordsLent(std::vector<Batch>& batches, DatasetMessage& message) : batches_(batches), message_(message) {}
  RecordsLent(const RecordsLent&) = delete;
  RecordsLent& operator=(const RecordsLent&) = delete;
  ~RecordsLent() { GiveBackRecords(batches_, message_); }

 private:
  std::vector<Batch>& batches_;
  DatasetMessage& message_;
};

// The INSERT text of a batch, known or made now.
const std::string* InsertSql(Plan& plan, const Batch& batch) {
  const Table& table = *plan.table;
  InsertKey key{batch.columns, batch.rows};
  if (auto it = table.inserts.find(key); it != table.inserts.end()) return &it->second;
  if (auto it = plan.newInserts.find(key); it != plan.newInserts.end()) return &it->second;
  std::string names;
  for (std::string_view fixed : kWrittenFixed) {
    if (!names.empty()) names += ", ";
    names += fixed;
  }
  const auto nameOf = [&plan](std::uint32_t i) {
    return i == kReceivedAtColumn ? std::string("received_at") : QuoteIdent(plan.At(i).name);
  };
  const auto castOf = [&plan](std::uint32_t i) {
    return i == kReceivedAtColumn ? std::string_view("timestamptz") : std::string_view(plan.At(i).type.sql);
  };
  for (std::uint32_t i : batch.columns) names += ", " + nameOf(i);
  // Every row names the message's parameters; its own follow them.
  const bool ownTime = !batch.columns.empty() && batch.columns.back() == kReceivedAtColumn;
  std::string values;
  std::size_t n = ownTime ? 3 : 2;
  for (std::uint32_t r = 0; r < batch.rows; ++r) {
    values += fmt::format("{}(${}, ${}, ${}::jsonb", r == 0 ? "" : ", ", kMessageIdParam + 1, kSourceFileParam + 1,
                          ++n);
    for (std::uint32_t i : batch.columns) {
      if (i == kReceivedAtColumn) {
        values += fmt::format(", ${}::{}", kReceivedAtParam + 1, castOf(i));
      } else {
        values += fmt::format(", ${}::{}", ++n, castOf(i));
      }
    }
    values += ')';
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES {}", table.qualified, names, values);
  return &plan.newInserts.emplace(std::move(key), std::move(sql)).first->second;
}

// The largest power of two not above n (n > 0).
std::uint32_t PowerOfTwoFloor(std::size_t n) {
  std::uint32_t k = 1;
  while (k * 2 <= n) k *= 2;
  return k;
}

// Consecutive rows that fill the same columns, as INSERTs of 32, 16, 8, 4,
// 2 or 1 rows: few texts to prepare per column set, whatever the sizes of
// the messages. The rows' parameters move into the batches, and each row is
// freed as it is taken, so that a large message is not held twice.
void MakeBatches(Plan& plan, const DatasetMessage& message, std::vector<Row>& rows) {
  const std::size_t head = MessageParams(message);
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t run = 1;
    while (i + run < rows.size() && rows[i + run].columns == rows[i].columns) ++run;
    const std::size_t most = std::min<std::size_t>(kMaxBatchRows, (kMaxParams - head) / rows[i].params.size());
    const std::uint32_t k = PowerOfTwoFloor(std::min(run, most));
    Batch& batch = plan.batches.emplace_back();
    batch.columns = rows[i].columns;
    batch.rows = k;
    batch.params.reserve(head + k * rows[i].params.size());
    batch.nulls.reserve(head + k * rows[i].nulls.size());
    PutMessageParams(message, batch);
    for (std::size_t r = i; r < i + k; ++r) {
      batch.params.insert(batch.params.end(), std::make_move_iterator(rows[r].params.begin()),
                          std::make_move_iterator(rows[r].params.end()));
      batch.nulls.insert(batch.nulls.end(), rows[r].nulls.begin(), rows[r].nulls.end());
    }
    for (std::size_t r = i + 1; r < i + k; ++r) rows[r] = Row{};  // rows[i] still names the run's columns
    i += k;
    rows[i - k] = Row{};
  }
  rows = {};
}

std::string CreateTableSql(const std::string& qualified) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
      "received_at timestamptz NOT NULL DEFAULT now(), message_id text, source_file text, record jsonb NOT NULL)",
      qualified);
}

std::string AddColumnsSql(const std::string& qualified, const std::vector<Column>& columns) {
  std::string sql = "ALTER TABLE " + qualified;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += fmt::format("{} ADD COLUMN IF NOT EXISTS {} {}", i == 0 ? "" : ",", QuoteIdent(columns[i].name),
                       columns[i].type.sql);
  }
  return sql;
}

// The plan joins the table's knowledge once its transaction committed. The
// columns it added (IF NOT EXISTS) are believed to be of the types it gave
// them; when another writer made one first with another type, the next
// transaction's guard finds out.
void Believe(Plan& plan) {
  Table& table = *plan.table;
  if (!table.exists) table.readColumns = CreatedColumns();
  table.exists = true;
  for (const Column& c : plan.newColumns) {
    table.readColumns.push_back(ColumnPart(c.name, std::to_string(TypeOid(c.type.kind)), "-1"));
  }
  if (!plan.newColumns.empty() || table.guardParam.empty()) table.guardParam = ArrayLiteral(table.readColumns);
  for (auto& [field, index] : plan.newByField) table.byField.emplace(field, index);
  for (Column& c : plan.newColumns) {
    table.byColumn.emplace(c.name, static_cast<std::uint32_t>(table.columns.size()));
    table.columns.push_back(std::move(c));
  }
  for (auto& [columns, sql] : plan.newInserts) table.inserts.emplace(columns, std::move(sql));
  table.slotsUsed += plan.newColumns.size();
}

// A table at PostgreSQL's column limit keeps its records: the fields
// without a column stay in the record; said once per table and run.
void SayColumnLimit(Plan& plan, const DatasetMessage& message) {
  if (plan.beyondLimit == 0 || plan.table->limitSaid) return;
  plan.table->limitSaid = true;
  Logf(LogLevel::kWarning, "{} has reached PostgreSQL's limit of {} columns (dropped columns count): the fields of {} without a "
       "column are kept in the record column alone ({} values of message {})",
       plan.table->qualified, kMaxColumns, message.dataset, plan.beyondLimit, message.messageId);
}

// A value PostgreSQL rounded as it stored it (a numeric(p,s) column keeps s
// decimals): said once per table and column.
void SayRounded(const Plan& plan, const DatasetMessage& message,
                std::set<std::pair<std::string, std::string>>& said) {
  for (const auto& [index, value] : plan.rounded) {
    const Column& column = plan.At(index);
    if (!said.emplace(plan.table->name, column.name).second) continue;
    Logf("{} column {} is {}: the database rounded {} of message {} to {} decimals (said once per column)",
         plan.table->qualified, QuoteIdent(column.name), column.type.sql, value, message.messageId,
         column.type.scale);
  }
}

}  // namespace

struct KnownDatasetTable : Table {};

// One message planned against its table and its transaction's statements
// made, waiting to be sent. The records' bytes lent to the statements'
// parameters go back to the message when it ends.
struct PendingDatasetStore {
  explicit PendingDatasetStore(DatasetMessage& m) : message(&m), lent(plan.batches, m) {}
  PendingDatasetStore(const PendingDatasetStore&) = delete;
  PendingDatasetStore& operator=(const PendingDatasetStore&) = delete;

  DatasetMessage* message;
  std::size_t index = 0;  // its place among the messages of a StoreMany
  std::string name;
  bool existed = false;  // the table, when planned
  Plan plan;
  RecordsLent lent;  // after plan: gives the records back before the plan goes
  StoreReport report;
  std::string createSql, addSql;
  std::string ledgerParams[3];
  std::string guardParams[2];
  std::vector<Statement> statements;

  // Whether its transaction changes the table (a new table, new columns):
  // such a message is sent alone.
  bool ChangesTable() const { return !existed || !plan.newColumns.empty(); }
};

Result<std::string> DatasetTableName(std::string_view dataset) {
  if (dataset.empty() || dataset.size() > kMaxDatasetName ||
      !std::all_of(dataset.begin(), dataset.end(), IsDatasetNameByte)) {
    return Failf(ErrorKind::kMessageContent, "dataset name \"{}\" is not 1 to 60 letters, digits or '_'",
                 ValidUtf8(dataset.substr(0, 80)));
  }
  std::string name(dataset);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

DatasetTables::DatasetTables(std::shared_ptr<Db> db) : db_(std::move(db)) {}
DatasetTables::~DatasetTables() = default;

Status DatasetTables::EnsureSchema() {
  const Statement statements[] = {{.sql = kQuietNotices, .params = {}},
                                  {.sql = kDdlLock, .params = {}},
                                  {.sql = kCreateSchema, .params = {}, .oneOff = true}};
  if (auto created = db_->ExecTransaction(statements); !created) return created;
  return CreateBookkeepingTables(*db_);
}

Result<KnownDatasetTable*> DatasetTables::Known(const std::string& name) {
  if (auto it = tables_.find(name); it != tables_.end()) return it->second.get();
  const std::string param[] = {name};
  auto rows = db_->Exec(kTableColumns, param);
  if (!rows) return Fail(rows.error());
  auto table = std::make_unique<KnownDatasetTable>();
  table->name = name;
  table->qualified = fmt::format("{}.{}", kDatasetSchema, QuoteIdent(name));
  table->exists = !rows->rows.empty();
  std::size_t fixedSeen = 0;
  table->slotsUsed = table->exists ? static_cast<std::size_t>(ParseInt(rows->rows.front().at(6))) : kFixedColumns.size();
  for (const auto& row : rows->rows) {
    if (row.at(0) != "r" && row.at(0) != "p") {
      return Failf(ErrorKind::kDatabaseUnavailable, "{} is not a table", table->qualified);
    }
    const std::string& column = row.at(1);
    if (column.empty()) continue;
    table->readColumns.push_back(ColumnPart(column, row.at(2), row.at(3)));
    if (std::find(kFixedColumns.begin(), kFixedColumns.end(), column) != kFixedColumns.end()) {
      fixedSeen += std::find(std::begin(kWrittenFixed), std::end(kWrittenFixed), column) != std::end(kWrittenFixed);
      continue;
    }
    const auto typeOid = static_cast<std::uint32_t>(ParseInt(row.at(2)));
    Column c{column, TypeFromCatalogue(typeOid, ParseInt(row.at(3)), row.at(4)), row.at(5) != "t",
             row.at(7) != "t"};
    table->byColumn.emplace(c.name, static_cast<std::uint32_t>(table->columns.size()));
    table->columns.push_back(std::move(c));
  }
  if (table->exists && fixedSeen != std::size(kWrittenFixed)) {
    return Failf(ErrorKind::kDatabaseUnavailable,
                 "{} lacks the columns message_id, source_file or record: it is not a dataset table",
                 table->qualified);
  }
  table->guardParam = ArrayLiteral(table->readColumns);
  KnownDatasetTable* out = table.get();
  tables_[name] = std::move(table);
  return out;
}

Result<std::string> DatasetTables::CheckMessage(const DatasetMessage& message) const {
  auto name = DatasetTableName(message.dataset);
  if (!name) return Fail(name.error());
  for (std::size_t i = 0; i < message.records.size(); ++i) {
    if (auto storable = CheckJsonbStorable(message.records[i]); !storable) {
      return Fail(storable.error().Wrap(fmt::format("record {} cannot be stored", i + 1)));
    }
  }
  return name;
}

Result<StoreReport> DatasetTables::Store(DatasetMessage& message) {
  auto name = CheckMessage(message);
  if (!name) return Fail(name.error());
  try {
    auto known = Known(*name);
    if (!known) return Fail(known.error());
    const bool existed = (*known)->exists;
    const std::vector<std::string> believed = (*known)->readColumns;
    Result<StoreReport> stored = storeIn(*name, **known, message);
    if (stored || stored.error().kind() == ErrorKind::kDuplicate || !existed) return stored;
    return RetryIfChanged(*name, believed, message, std::move(stored));
  } catch (const std::exception& e) {
    tables_.erase(*name);
    return Failf(ErrorKind::kDatabaseUnavailable, "error storing {} records: {}", message.dataset, e.what());
  }
}

Result<StoreReport> DatasetTables::RetryIfChanged(const std::string& name, const std::vector<std::string>& believed,
                                                  DatasetMessage& message, Result<StoreReport> failed) {
  // The failure (the columns guard's, or a statement's that met a type it
  // did not expect) may come from a table changed under the loader: read
  // again, and when its columns did change, the message is tried once
  // more against them.
  auto fresh = Known(name);
  if (!fresh || !(*fresh)->exists || !ColumnsChanged(believed, (*fresh)->readColumns)) return failed;
  Logf("{}: its columns changed since they were read; read again, message {} is stored once more ({})",
       (*fresh)->qualified, message.messageId, failed.error());
  return storeIn(name, **fresh, message);
}

std::vector<Result<StoreReport>> DatasetTables::StoreMany(std::span<DatasetMessage* const> messages) {
  std::vector<Result<StoreReport>> out(messages.size());
  std::vector<std::unique_ptr<PendingDatasetStore>> batch;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    DatasetMessage& message = *messages[i];
    auto name = CheckMessage(message);
    if (!name) {
      out[i] = Fail(name.error());
      continue;
    }
    try {
      auto known = Known(*name);
      if (!known) {
        out[i] = Fail(known.error());
        continue;
      }
      std::unique_ptr<PendingDatasetStore> pending = Prepare(*name, **known, message);
      if (pending->ChangesTable()) {
        // Alone, against the table as the messages before it leave it.
        pending.reset();
        StoreTogether(batch, out);
        out[i] = Store(message);
        continue;
      }
      pending->index = i;
      batch.push_back(std::move(pending));
    } catch (const std::exception& e) {
      StoreTogether(batch, out);
      tables_.erase(*name);
      out[i] = Failf(ErrorKind::kDatabaseUnavailable, "error storing {} records: {}", message.dataset, e.what());
    }
  }
  StoreTogether(batch, out);
  return out;
}

void DatasetTables::StoreTogether(std::vector<std::unique_ptr<PendingDatasetStore>>& batch,
                                  std::vector<Result<StoreReport>>& out) {
  if (batch.empty()) return;
  // The messages to try once more, known after the batch has given their
  // records back.
  struct Failed {
    std::size_t index;
    std::string name;
    std::vector<std::string> believed;
  };
  std::vector<Failed> failed;
  std::set<std::string> forget;
  try {
    std::vector<std::span<const Statement>> transactions;
    transactions.reserve(batch.size());
    for (const auto& pending : batch) transactions.emplace_back(pending->statements);
    std::vector<Status> done = db_->ExecTransactions(transactions);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      PendingDatasetStore& pending = *batch[k];
      const bool again = !done[k] && done[k].error().kind() != ErrorKind::kDuplicate;
      out[pending.index] = Finish(pending, std::move(done[k]), false);
      if (!again) continue;
      forget.insert(pending.name);
      // No transaction of a batch changes a table: its columns are still
      // those the message was planned against (forgotten only below).
      failed.push_back({pending.index, pending.name, pending.plan.table->readColumns});
    }
  } catch (const std::exception& e) {
    for (const auto& pending : batch) {
      out[pending->index] = Failf(ErrorKind::kDatabaseUnavailable, "error storing {} records: {}",
                                  pending->message->dataset, e.what());
      forget.insert(pending->name);
    }
  }
  std::vector<DatasetMessage*> messages(out.size());
  for (const auto& pending : batch) messages[pending->index] = pending->message;
  batch.clear();  // the records go back to their messages
  for (const std::string& name : forget) tables_.erase(name);
  for (Failed& f : failed) {
    out[f.index] = RetryIfChanged(f.name, f.believed, *messages[f.index], std::move(out[f.index]));
  }
}

std::unique_ptr<PendingDatasetStore> DatasetTables::Prepare(const std::string& name, KnownDatasetTable& known,
                                                            DatasetMessage& message) {
  auto pending = std::make_unique<PendingDatasetStore>(message);
  pending->name = name;
  pending->existed = known.exists;
  Plan& plan = pending->plan;
  plan.table = &known;
  std::vector<Row> rows;
  rows.reserve(message.records.size());
  for (transform::IrisRecord& record : message.records) rows.push_back(PlanRow(plan, record));
  SayColumnLimit(plan, message);
  NameEveryColumn(plan, message, rows);
  MakeBatches(plan, message, rows);
  for (Batch& batch : plan.batches) batch.sql = InsertSql(plan, batch);
  const Table& table = *plan.table;
  pending->report = StoreReport{.rowsStored = message.records.size(),
                                .valuesNotFitting = plan.notFitting,
                                .valuesBeyondColumnLimit = plan.beyondLimit,
                                .columnsAdded = plan.newColumns.size(),
                                .tableCreated = !table.exists};

  pending->createSql = CreateTableSql(table.qualified);
  if (!plan.newColumns.empty()) pending->addSql = AddColumnsSql(table.qualified, plan.newColumns);
  pending->ledgerParams[0] = message.messageId;
  pending->ledgerParams[1] = message.dataset;
  pending->ledgerParams[2] = message.contentDigest;
  pending->guardParams[0] = table.qualified;
  pending->guardParams[1] = table.guardParam;
  std::vector<Statement>& statements = pending->statements;
  statements.reserve(plan.batches.size() + 7);
  if (table.exists) statements.push_back({.sql = kColumnsGuard, .params = pending->guardParams});
  if (!table.exists || !plan.newColumns.empty()) {
    statements.push_back({.sql = kQuietNotices, .params = {}});
    statements.push_back({.sql = kDdlLock, .params = {}});
    if (!table.exists) {
      statements.push_back({.sql = kCreateSchema, .params = {}, .oneOff = true});
      statements.push_back({.sql = pending->createSql, .params = {}, .oneOff = true});
    }
    if (!pending->addSql.empty()) statements.push_back({.sql = pending->addSql, .params = {}, .oneOff = true});
  }
  for (const Batch& b : plan.batches) statements.push_back({.sql = *b.sql, .params = b.params, .nulls = b.nulls});
  if (!message.messageId.empty()) statements.push_back(LedgerEntry(pending->ledgerParams));
  return pending;
}

Result<StoreReport> DatasetTables::Finish(PendingDatasetStore& pending, Status done, bool forget) {
  if (!done) {
    // What the transaction added was rolled back with it; a failure other
    // than a redelivery may also mean the table is not what was believed.
    if (forget && done.error().kind() != ErrorKind::kDuplicate) tables_.erase(pending.name);
    return Fail(done.error());
  }
  SayRounded(pending.plan, *pending.message, roundedSaid_);
  Believe(pending.plan);
  return pending.report;
}

Result<StoreReport> DatasetTables::storeIn(const std::string& name, KnownDatasetTable& known,
                                           DatasetMessage& message) {
  std::unique_ptr<PendingDatasetStore> pending = Prepare(name, known, message);
  Status done = db_->ExecTransaction(pending->statements);
  return Finish(*pending, std::move(done));
}

}  // namespace voltarine::loading
