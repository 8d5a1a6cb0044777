// The flow tables: one table per catalogue flow, in the connection's current
// schema, named exactly as the flow, its columns in record order and typed by
// field kind (bmrs_catalogue.h), with the primary key on "id".
//
// CreateAllRawTables runs once at start, before the loader begins: it creates
// the missing tables and adds the missing columns, one statement each, then
// the ledger and quarantine tables when missing (ledger.h). It never
// alters, retypes or drops an existing table or column. Only base tables count:
// a view named like a flow makes the creation of that table fail.
//
// Called from one thread; the first failure is returned unchanged (the
// database's error) and the tables created before it remain.
#pragma once

#include <string>

#include "core/result.h"
#include "loading/bmrs_catalogue.h"
#include "loading/db.h"

namespace voltarine::loading {

[[nodiscard]] Status CreateAllRawTables(Db& db);

// Only the ledger and quarantine tables, when missing (for a program that
// stores no flow tables, such as the IRIS source's).
[[nodiscard]] Status CreateBookkeepingTables(Db& db);

// The CREATE TABLE statement of a flow record.
std::string CreateTableSql(const FlowRecord& record);

}  // namespace voltarine::loading
