// The preflight's look at the rights: three queries of the catalogue.
#include "loading/rights.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace voltarine::loading {
namespace {

constexpr const char* kWho = "SELECT current_user, current_database(), coalesce(current_schema(), '')";

// $1: the wanted tables, comma-separated. The tables missing from the
// current schema, those present without INSERT, and CREATE on the schema.
constexpr const char* kTables =
    "SELECT coalesce(string_agg(t, ', ' ORDER BY n) FILTER (WHERE c IS NULL), ''), "
    "coalesce(string_agg(t, ', ' ORDER BY n) FILTER (WHERE c IS NOT NULL AND NOT has_table_privilege(c, "
    "'INSERT')), ''), has_schema_privilege(current_schema(), 'CREATE') "
    "FROM (SELECT t, n, to_regclass(format('%I.%I', current_schema(), t)) AS c "
    "FROM unnest(string_to_array($1, ',')) WITH ORDINALITY AS u(t, n)) AS wanted";

// $1: the schema. CREATE on the database, whether the schema exists, and
// USAGE and CREATE on it.
constexpr const char* kOwnSchema =
    "SELECT has_database_privilege(current_database(), 'CREATE'), "
    "EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = $1), "
    "coalesce((SELECT has_schema_privilege(oid, 'USAGE') AND has_schema_privilege(oid, 'CREATE') "
    "FROM pg_namespace WHERE nspname = $1), false)";

bool True(const std::string& value) { return value == "t"; }

// The program's own schema: to be created, or to be filled.
Status CheckOwnSchema(Db& db, const std::string& schema, const std::string& user, const std::string& database) {
  const std::string own[] = {schema};
  Result<QueryResult> rights = db.Exec(kOwnSchema, own);
  if (!rights) return Fail(rights.error());
  const std::vector<std::string>& granted = rights->rows.at(0);
  if (!True(granted.at(1)) && !True(granted.at(0))) {
    return Failf(ErrorKind::kConfiguration,
                 "user \"{}\" may not create schema \"{}\" in database \"{}\" (it needs CREATE on the database)", user,
                 schema, database);
  }
  if (True(granted.at(1)) && !True(granted.at(2))) {
    return Failf(ErrorKind::kConfiguration,
                 "user \"{}\" may not create tables in schema \"{}\" of database \"{}\" (it needs USAGE and CREATE "
                 "on the schema)",
                 user, schema, database);
  }
  return Ok();
}

}  // namespace

Status CheckCreateRights(Db& db, const WantedTables& wanted) {
  Result<QueryResult> who = db.Exec(kWho);
  if (!who) return Fail(who.error());
  const std::string& user = who->rows.at(0).at(0);
  const std::string& database = who->rows.at(0).at(1);
  const std::string& schema = who->rows.at(0).at(2);
  if (schema.empty()) {
    return Failf(ErrorKind::kConfiguration,
                 "no schema of the search_path of user \"{}\" exists in database \"{}\" to hold the tables", user,
                 database);
  }
  // The start makes its own schema first, then the tables.
  if (!wanted.ownSchema.empty()) {
    if (Status own = CheckOwnSchema(db, wanted.ownSchema, user, database); !own) return own;
  }
  const std::string tables[] = {fmt::format("{}", fmt::join(wanted.tables, ","))};
  Result<QueryResult> found = db.Exec(kTables, tables);
  if (!found) return Fail(found.error());
  const std::vector<std::string>& row = found->rows.at(0);
  if (!row.at(0).empty() && !True(row.at(2))) {
    const auto missing = 1 + std::count(row.at(0).begin(), row.at(0).end(), ',');
    return Failf(ErrorKind::kConfiguration,
                 "user \"{}\" may not create tables in schema \"{}\" of database \"{}\" (it needs CREATE on the "
                 "schema for the {} tables still to be made)",
                 user, schema, database, missing);
  }
  if (!row.at(1).empty()) {
    return Failf(ErrorKind::kConfiguration, "user \"{}\" may not insert into {} in schema \"{}\" (it needs INSERT)",
                 user, row.at(1), schema);
  }
  return Ok();
}

}  // namespace voltarine::loading
