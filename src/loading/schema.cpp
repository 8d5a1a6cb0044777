// Creating the flow tables and their missing columns.
#include "loading/schema.h"

#include <set>

#include <fmt/format.h>

#include "loading/ledger.h"

namespace voltarine::loading {

namespace {

// Brings the current schema to what the catalogue and the ledger need, by asking what exists and
// issuing DDL only for what is missing. Flow tables come first, then the bookkeeping tables, then
// the upgrades of those. The first error ends the run and is returned; a later start asks every
// question again.
constexpr std::string_view kTableExists =
    "SELECT count(*) FROM information_schema.tables "
    "WHERE table_schema = current_schema() AND table_name = $1 AND table_type = 'BASE TABLE'";

constexpr std::string_view kTableColumns =
    "SELECT column_name FROM information_schema.columns "
    "WHERE table_catalog = current_database() AND table_schema = current_schema() "
    "AND table_name = $1";

// Only base tables count, so a view of the same name reads as missing and the CREATE TABLE that
// follows fails on the taken name.
Result<bool> TableExists(Session& session, std::string_view table) {
  const std::string name[] = {std::string(table)};
  auto count = session.Exec(kTableExists, name);
  if (!count) return Fail(count.error());
  return !count->rows.empty() && count->rows[0].at(0) != "0";
}

Status AddMissingColumns(Session& session, const FlowRecord& record) {
  const std::string name[] = {record.name};
  auto existing = session.Exec(kTableColumns, name);
  if (!existing) return Fail(existing.error());
  std::set<std::string, std::less<>> have;
  for (const auto& row : existing->rows) have.insert(row.at(0));
  for (const Field& f : record.fields) {
    // Columns are compared by name alone: an existing column keeps its type, and columns the
    // record does not know are left in place.
    if (have.contains(f.column)) continue;
    // Identifiers cannot be bound as parameters, so they are quoted into the text.
    auto added = session.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", QuoteIdent(record.name),
                                          QuoteIdent(f.column), ColumnType(f.kind)));
    if (!added) return Fail(added.error());
  }
  return Ok();
}

Status CreateMissingBookkeepingTables(Session& session) {
  for (const BookkeepingTable& table : BookkeepingTables()) {
    auto exists = TableExists(session, table.name);
    if (!exists) return Fail(exists.error());
    if (*exists) continue;
    auto created = session.Exec(table.createSql);
    if (!created) return Fail(created.error());
  }
  // A ledger made by an earlier release lacks the column of long ids.
  for (const BookkeepingUpgrade& upgrade : BookkeepingUpgrades()) {
    // This loop must follow the one above, since the done queries fail without the ledger table. A
    // ledger just created has both columns, so its upgrades are skipped.
    auto done = session.Exec(upgrade.done);
    if (!done) return Fail(done.error());
    if (!done->rows.empty()) continue;
    if (auto upgraded = session.Exec(upgrade.sql); !upgraded) return Fail(upgraded.error());
  }
  return Ok();
}

}  // namespace

std::string CreateTableSql(const FlowRecord& record) {
  std::string sql = fmt::format("CREATE TABLE {} (", QuoteIdent(record.name));
  for (const Field& f : record.fields) {
    // Each column may end in a comma because the PRIMARY KEY clause always follows. The record
    // must therefore have a field whose column is id.
    sql += fmt::format("{} {}, ", QuoteIdent(f.column), ColumnType(f.kind));
  }
  sql += fmt::format("PRIMARY KEY ({}))", QuoteIdent("id"));
  return sql;
}

Status CreateAllRawTables(Db& db) {
  // One connection for the whole run, so that every question and every
  // change sees the same current schema.
  auto session = db.Acquire();
  if (!session) return Fail(session.error());
  for (const FlowRecord& record : Catalogue()) {
    auto exists = TableExists(*session, record.name);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      auto created = session->Exec(CreateTableSql(record));
      if (!created) return Fail(created.error());
      // A new table already has every column of its record, so the column check is only for tables
      // found in place.
      continue;
    }
    if (auto added = AddMissingColumns(*session, record); !added) return added;
  }
  return CreateMissingBookkeepingTables(*session);
}

Status CreateBookkeepingTables(Db& db) {
  auto session = db.Acquire();
  if (!session) return Fail(session.error());
  return CreateMissingBookkeepingTables(*session);
}

}  // namespace voltarine::loading
