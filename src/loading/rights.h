// The rights a start needs, checked without using them: the preflight
// (--check) asks whether the tables the program makes at start could be
// made, with no DDL and nothing written.
//
// CheckCreateRights looks at the connection's current schema (the first of
// the search_path that exists), where the flow tables and the ledger and
// quarantine tables live: each table missing there needs CREATE on the
// schema, each table already there needs INSERT on it. A schema of the
// program's own (the iris command's "iris"), when asked for, needs CREATE on
// the database while it does not exist, and USAGE and CREATE on it once it
// does. A right missing is an error of kind kConfiguration naming the user,
// the right and where it is missing; a failure of the database keeps its
// kind (db.h).
//
// No state; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "loading/db.h"

namespace voltarine::loading {

struct WantedTables {
  std::vector<std::string> tables;  // in the current schema
  std::string ownSchema;            // empty: none
};

[[nodiscard]] Status CheckCreateRights(Db& db, const WantedTables& wanted);

}  // namespace voltarine::loading
