// Creating the flow tables and their missing columns on a real database.
#include <gtest/gtest.h>

#include "loading/bmrs_catalogue.h"
#include "loading/db.h"
#include "loading/schema.h"
#include "pg_fixture.h"

namespace voltarine::loading {
namespace {

// Runs CreateAllRawTables against databases in different starting states and reads the result from
// PostgreSQL's own catalogues. The fixture opens the handle but creates no tables, so each test
// can first put an old table, a view or another schema in place. Columns reports what the server
// holds and Expected what a catalogue field should look like there; both give six cells in the
// same order, so rows compare directly. Other tests use literal lists, which would also expose a
// mistake in the catalogue itself.
class SchemaTest : public testing::PgDbTest<false> {
 protected:

  // "name type nullable" of every column of a table, in column order.
  testing::Rows Columns(const std::string& table) {
    // The name is compared as a string, so case counts. A table that does not exist gives no rows,
    // which the tests use to show absence, and tables outside the public schema are not seen.
    return Sql("SELECT column_name, data_type, is_nullable, is_identity, identity_generation, "
               "column_default FROM information_schema.columns WHERE table_schema = 'public' AND "
               "table_name = '" + table + "' ORDER BY ordinal_position");
  }

};

// What information_schema reports for a column of a field kind.
testing::Rows::value_type Expected(const Field& f) {
  // An Instant becomes a real timestamptz column, while a Timestamp stays text. Only the identity
  // column is NOT NULL, and it has no column_default because PostgreSQL reports identity
  // generation separately. "<NULL>" is how Sql returns an SQL null.
  switch (f.kind) {
    case FieldKind::Identity: return {f.column, "bigint", "NO", "YES", "ALWAYS", "<NULL>"};
    case FieldKind::Instant: return {f.column, "timestamp with time zone", "YES", "NO", "<NULL>", "<NULL>"};
    case FieldKind::Integer: return {f.column, "bigint", "YES", "NO", "<NULL>", "<NULL>"};
    case FieldKind::Decimal: return {f.column, "numeric", "YES", "NO", "<NULL>", "<NULL>"};
    case FieldKind::Text:
    case FieldKind::Timestamp: return {f.column, "text", "YES", "NO", "<NULL>", "<NULL>"};
  }
  // An empty row equals no row of Columns, so a kind without a case fails the comparison.
  return {};
}

TEST_F(SchemaTest, FirstStartCreatesEveryTableExactlyAsTheCatalogueSays) {
  ASSERT_TRUE(CreateAllRawTables(*db));
  for (const FlowRecord& r : Catalogue()) {
    testing::Rows want;
    // Fields are taken in record order and Columns sorts by position, so a column in the wrong
    // place fails as well as a wrong type.
    for (const Field& f : r.fields) want.push_back(Expected(f));
    EXPECT_EQ(Columns(r.name), want) << r.name;
  }
  // The primary key on "id" is every table's only constraint.
  auto constraints = Sql(
      "SELECT tc.table_name, tc.constraint_type, string_agg(k.column_name, ',') FROM "
      "information_schema.table_constraints tc LEFT JOIN information_schema.key_column_usage k "
      "USING (constraint_schema, constraint_name) WHERE tc.table_schema = 'public' AND "
      "tc.constraint_type <> 'CHECK' AND tc.table_name NOT LIKE 'voltarine\\_%' "
      "GROUP BY 1, 2 ORDER BY tc.table_name COLLATE \"C\"");
  // The query leaves out CHECK because information_schema lists NOT NULL columns under that type.
  // The size is asserted first so that the loop cannot index past FlowNames.
  ASSERT_EQ(constraints.size(), 59u);
  // Sorting with collation "C" compares bytes, so the result does not depend on the server's
  // locale and can be matched to FlowNames by index.
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    EXPECT_EQ(constraints[i], (testing::Rows::value_type{FlowNames()[i], "PRIMARY KEY", "id"}));
  }
  // One index per table, the one behind its primary key. The backslash makes the underscore
  // literal, since LIKE would otherwise take it as any character.
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND tablename NOT LIKE 'voltarine\\_%'"),
            (testing::Rows{{"59"}}));
  // Then the ledger and the quarantine.
  EXPECT_EQ(Sql("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                "AND table_name LIKE 'voltarine\\_%' ORDER BY 1"),
            (testing::Rows{{"voltarine_ingested"}, {"voltarine_rejected"}}));
  // Created in catalogue order.
  auto order = Sql("SELECT relname FROM pg_class WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace "
                   "AND relname NOT LIKE 'voltarine\\_%' "
                   "ORDER BY oid");
  // PostgreSQL hands out rising OIDs as tables are created, so ordering by oid gives the order of
  // creation.
  ASSERT_EQ(order.size(), 59u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i][0], FlowNames()[i]);
}

TEST_F(SchemaTest, FreqTableHasNineColumnsWithTheirLiteralTypes) {
  ASSERT_TRUE(CreateAllRawTables(*db));
  // The inner quotes keep FREQ in upper case for regclass. Positive attnum leaves out system
  // columns, and attidentity "a" means GENERATED ALWAYS.
  auto cols = Sql("SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, a.attidentity "
                  "FROM pg_attribute a WHERE a.attrelid = '\"FREQ\"'::regclass AND a.attnum > 0 "
                  "AND NOT a.attisdropped ORDER BY a.attnum");
  EXPECT_EQ(cols, (testing::Rows{{"id", "bigint", "t", "a"},
                                 {"CreatedAt", "timestamp with time zone", "f", ""},
                                 {"UpdatedAt", "timestamp with time zone", "f", ""},
                                 {"MessageType", "text", "f", ""},
                                 {"PubTs", "text", "f", ""},
                                 {"MessageId", "text", "f", ""},
                                 {"subject", "text", "f", ""},
                                 {"TS", "text", "f", ""},
                                 {"SF", "numeric", "f", ""}}));
}

TEST_F(SchemaTest, SomeTablesAgainstLiteralColumnLists) {
  ASSERT_TRUE(CreateAllRawTables(*db));
  // Joins name and type of each column with a trailing space, so one string comparison covers
  // names, types, order and count.
  auto shape = [&](const std::string& table) {
    std::string out;
    for (const auto& row : Columns(table)) out += row[0] + ":" + row[1] + " ";
    return out;
  };
  const std::string meta =
      "id:bigint CreatedAt:timestamp with time zone UpdatedAt:timestamp with time zone MessageType:text "
      "PubTs:text MessageId:text subject:text ";
  EXPECT_EQ(shape("MID"), meta + "MI:text SD:text SP:bigint M1:numeric M2:numeric ");
  EXPECT_EQ(shape("FUELHH"), meta + "TP:text SD:text SP:bigint FT:text FG:bigint ");
  EXPECT_EQ(shape("OCNMFW2"), meta + "TP:text NR:bigint WN:bigint CY:bigint DM:numeric ");
  EXPECT_EQ(shape("SYSWARN"), meta + "TP:text SW:text ");
}

TEST_F(SchemaTest, RestartAgainstCompleteDatabaseChangesNothing) {
  ASSERT_TRUE(CreateAllRawTables(*db));
  // Any DDL from now on fails, so a second run can only succeed by asking.
  Sql("CREATE FUNCTION refuse_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'DDL during restart: %', tg_tag; END $$");
  // This event fires before PostgreSQL checks whether the object exists, so even CREATE TABLE IF
  // NOT EXISTS would be refused. Creating an event trigger needs a superuser.
  Sql("CREATE EVENT TRIGGER refuse_ddl ON ddl_command_start EXECUTE FUNCTION refuse_ddl()");
  const auto before = Sql("SELECT table_name, column_name, data_type FROM information_schema.columns "
                          "WHERE table_schema = 'public' ORDER BY 1, ordinal_position");
  auto again = CreateAllRawTables(*db);
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_EQ(Sql("SELECT table_name, column_name, data_type FROM information_schema.columns "
                "WHERE table_schema = 'public' ORDER BY 1, ordinal_position"),
            before);
  // Commands on event triggers do not fire event triggers, so this DROP is not refused by the
  // trigger it removes.
  Sql("DROP EVENT TRIGGER refuse_ddl");
}

TEST_F(SchemaTest, OnlyMissingColumnsAreAddedAndExistingOnesKeepTheirType) {
  // Differs from the catalogue in three ways: TS is integer instead of text, Extra is unknown to
  // it, and SF is missing.
  Sql("CREATE TABLE \"FREQ\" (\"id\" BIGINT NOT NULL GENERATED ALWAYS AS IDENTITY, \"CreatedAt\" timestamptz, "
      "\"UpdatedAt\" timestamptz, \"MessageType\" text, \"PubTs\" text, \"MessageId\" text, \"subject\" text, "
      "\"TS\" integer, \"Extra\" text, PRIMARY KEY (\"id\"))");
  Sql("INSERT INTO \"FREQ\" (\"MessageType\", \"TS\") VALUES ('FREQ', 7)");
  Sql("CREATE TABLE \"BOALF\" (\"id\" bigint)");
  ASSERT_TRUE(CreateAllRawTables(*db));
  auto freq = Columns("FREQ");
  // The nine columns made above plus SF. PostgreSQL appends new columns, so SF comes at index 9,
  // after Extra, and not right behind TS as in a fresh table.
  ASSERT_EQ(freq.size(), 10u);
  EXPECT_EQ(freq[7][0] + " " + freq[7][1], "TS integer");
  EXPECT_EQ(freq[8][0] + " " + freq[8][1], "Extra text");
  EXPECT_EQ(freq[9][0] + " " + freq[9][1], "SF numeric");
  // The row stored before the change keeps its 7 and reads NULL in the added column.
  EXPECT_EQ(Sql("SELECT \"TS\", \"SF\" IS NULL FROM \"FREQ\""), (testing::Rows{{"7", "t"}}));
  // A table with only an id of its own gets the other columns, in record order.
  auto boalf = Columns("BOALF");
  const FlowRecord& record = *FindFlow("BOALF");
  ASSERT_EQ(boalf.size(), record.fields.size());
  EXPECT_EQ(boalf[0][0] + " " + boalf[0][2], "id YES");  // left as it was
  // Starts at 1 because the id made above is nullable and no identity, so it does not match
  // Expected.
  for (std::size_t i = 1; i < boalf.size(); ++i) EXPECT_EQ(boalf[i], Expected(record.fields[i]));
}

TEST_F(SchemaTest, LowerCaseTableIsADifferentTable) {
  // Unquoted names fold to lower case, so this is table freq, and it must not be taken for the
  // quoted "FREQ".
  Sql("CREATE TABLE freq (x int)");
  ASSERT_TRUE(CreateAllRawTables(*db));
  EXPECT_EQ(Columns("freq").size(), 1u);
  EXPECT_EQ(Columns("FREQ").size(), 9u);
}

TEST_F(SchemaTest, ViewNamedLikeAFlowMakesCreationFailAndKeepsEarlierTables) {
  // A view shares the namespace of tables, so the name is taken although no table FREQ exists.
  Sql("CREATE VIEW \"FREQ\" AS SELECT 1 AS x");
  ::testing::internal::CaptureStdout();
  auto created = CreateAllRawTables(*db);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().text().find("relation \"FREQ\" already exists"), std::string::npos)
      << created.error().text();
  EXPECT_NE(out.find("CREATE TABLE \"FREQ\""), std::string::npos) << out;
  // FOU2T52W precedes FREQ in the catalogue and stays complete after the failure, so the tables
  // are not created in one transaction. FUELHH comes later and is never reached.
  EXPECT_EQ(Columns("FOU2T52W").size(), FindFlow("FOU2T52W")->fields.size());
  EXPECT_TRUE(Columns("FUELHH").empty());
}

TEST_F(SchemaTest, TablesGoToTheCurrentSchema) {
  Sql("CREATE SCHEMA elexon");
  Sql("ALTER DATABASE \"" + config.DbName + "\" SET search_path = elexon, public");
  // A search_path set on the database applies to sessions started afterwards, so the handle opened
  // in SetUp would not be sure to see it.
  auto fresh = ConnectToDb(config);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(CreateAllRawTables(**fresh));
  // 59 flow tables plus the two voltarine_ tables make 61. The zero for public below shows that
  // none was created there.
  EXPECT_EQ(Sql("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'elexon'"),
            (testing::Rows{{"61"}}));  // the flows, the ledger and the quarantine
  EXPECT_EQ(Sql("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"),
            (testing::Rows{{"0"}}));
}

TEST_F(SchemaTest, ALedgerOfAnEarlierReleaseGetsTheColumnsOfLongIdsAndDigests) {
  Sql("CREATE TABLE voltarine_ingested (message_id text PRIMARY KEY, flow text NOT NULL, "
      "stored_at timestamptz NOT NULL DEFAULT now())");
  // A row must exist before the upgrade: adding a NOT NULL column without a default would fail on
  // a filled table. The old entry keeps its values and reads NULL in both new columns.
  Sql("INSERT INTO voltarine_ingested (message_id, flow) VALUES ('ID:old', 'FREQ')");
  ASSERT_TRUE(CreateAllRawTables(*db));
  EXPECT_EQ(Sql("SELECT message_id, flow, full_message_id, content_sha256 FROM voltarine_ingested"),
            (testing::Rows{{"ID:old", "FREQ", "<NULL>", "<NULL>"}}));
}

}  // namespace
}  // namespace voltarine::loading
