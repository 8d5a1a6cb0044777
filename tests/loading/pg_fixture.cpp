/*
 * Gives each PostgreSQL test a database of its own: set-up creates it under a fresh name and
 * tear-down drops it. Both go through the admin settings, which point at the database postgres,
 * while tests use the config copy. The SQL helper opens a connection for each call, so it sees
 * only what others have committed.
 */
#include "pg_fixture.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <random>

#include "loading/db.h"
#include "support/services.h"

namespace voltarine::loading::testing {

Rows Sql(const Config& config, const std::string& sql) {
  Rows rows;
  PGconn* conn = PQconnectdb(DbUrl(config).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "connect: " << PQerrorMessage(conn);
    // Needed after a failed connect too, since PQconnectdb still allocates the object.
    PQfinish(conn);
    return rows;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
  } else {
    for (int r = 0; r < PQntuples(res); ++r) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < PQnfields(res); ++c) {
        row.push_back(PQgetisnull(res, r, c) ? "<NULL>" : PQgetvalue(res, r, c));
      }
    }
  }
  PQclear(res);
  PQfinish(conn);
  return rows;
}

std::string UniqueName(const std::string& prefix) {
  std::random_device rd;
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000000u);
}

void PgTest::SetUp() {
  VOLTARINE_SERVICE_VAR(host, "VOLTARINE_PG_HOST");
  VOLTARINE_SERVICE_VAR(port, "VOLTARINE_PG_PORT");
  VOLTARINE_SERVICE_VAR(user, "VOLTARINE_PG_USER");
  VOLTARINE_SERVICE_VAR(password, "VOLTARINE_PG_PASSWORD");
  admin.DbHost = host;
  admin.DbPort = std::stoull(port);
  admin.DbUser = user;
  admin.DbPassword = password;
  admin.DbName = "postgres";
  config = admin;
  config.DbName = UniqueName("voltarine_test");
  testing::Sql(admin, "CREATE DATABASE \"" + config.DbName + "\"");
}

void PgTest::TearDown() {
  // Without a name of its own there is nothing to drop, and postgres must stay.
  if (config.DbName.empty() || config.DbName == "postgres") return;
  // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
  testing::Sql(admin, "DROP DATABASE IF EXISTS \"" + config.DbName + "\" WITH (FORCE)");
}

}  // namespace voltarine::loading::testing
