// The IRIS dataset tables against the local PostgreSQL server: tables and
// typed columns made from the records, values that do not fit, redelivery,
// restarts, columns made by hand, awkward names, rollbacks, two writers.
#include "loading/dataset_tables.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "loading/dataset_value_cases.h"
#include "loading/ledger.h"
#include "pg_fixture.h"
#include "transform/iris_records.h"

namespace voltarine::loading {
namespace {

using testing::Rows;

constexpr std::string_view kBoalf =
    R"([{"dataset":"BOALF","settlementDate":"2024-06-01","settlementPeriodFrom":21,"settlementPeriodTo":21,)"
    R"("timeFrom":"2024-06-01T10:00:00Z","levelFrom":0,"timeTo":"2024-06-01T10:05:00Z","levelTo":-25,)"
    R"("nationalGridBmUnit":"DRAXX-1","bmUnit":"T_DRAXX-1","acceptanceNumber":123456,)"
    R"("acceptanceTime":"2024-06-01T09:58:00Z","deemedBoFlag":false,"soFlag":true,"storFlag":false,"rrFlag":false},)"
    R"({"dataset":"BOALF","settlementDate":"2024-06-01","settlementPeriodFrom":22,"settlementPeriodTo":22,)"
    R"("timeFrom":"2024-06-01T10:30:00Z","levelFrom":-25,"timeTo":"2024-06-01T10:35:00Z","levelTo":0.5,)"
    R"("nationalGridBmUnit":"DRAXX-1","bmUnit":"T_DRAXX-1","acceptanceNumber":123457,)"
    R"("acceptanceTime":"2024-06-01T10:28:00Z","deemedBoFlag":false,"soFlag":false,"storFlag":false,"rrFlag":true}])";

class DatasetTablesTest : public testing::PgDbTest<false> {
 protected:
  void SetUp() override {
    PgDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tables = std::make_unique<DatasetTables>(db);
    ASSERT_TRUE(tables->EnsureSchema());
  }
  void TearDown() override {
    tables.reset();
    PgDbTest::TearDown();
  }

  static DatasetMessage Message(std::string_view dataset, std::string_view id, std::string_view body) {
    auto records = transform::ParseIrisRecords(body);
    EXPECT_TRUE(records) << records.error().text();
    return DatasetMessage{std::string(dataset), std::string(id), std::string(dataset) + "_202406011035_1.json",
                          records ? *records : std::vector<transform::IrisRecord>{}};
  }
  Result<StoreReport> Store(std::string_view dataset, std::string_view id, std::string_view body) {
    return StoreIn(*tables, Message(dataset, id, body));
  }
  static Result<StoreReport> StoreIn(DatasetTables& in, DatasetMessage message) { return in.Store(message); }
  // name:type of the table's columns, in order.
  Rows Columns(const std::string& table) {
    return Sql("SELECT column_name || ':' || data_type FROM information_schema.columns "
               "WHERE table_schema = 'iris' AND table_name = '" + table + "' ORDER BY ordinal_position");
  }
  std::string Count(const std::string& from) { return Sql("SELECT count(*) FROM " + from)[0][0]; }

  std::unique_ptr<DatasetTables> tables;
};

TEST_F(DatasetTablesTest, FirstMessageCreatesTheTableWithTypedColumnsInFirstSeenOrder) {
  auto stored = Store("BOALF", "m-1", kBoalf);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->rowsStored, 2u);
  EXPECT_EQ(stored->valuesNotFitting, 0u);
  EXPECT_EQ(stored->columnsAdded, 16u);
  EXPECT_TRUE(stored->tableCreated);
  EXPECT_EQ(Columns("boalf"),
            (Rows{{"id:bigint"}, {"received_at:timestamp with time zone"}, {"message_id:text"}, {"source_file:text"},
                  {"record:jsonb"}, {"dataset:text"}, {"settlementDate:date"}, {"settlementPeriodFrom:numeric"},
                  {"settlementPeriodTo:numeric"}, {"timeFrom:timestamp with time zone"}, {"levelFrom:numeric"},
                  {"timeTo:timestamp with time zone"}, {"levelTo:numeric"}, {"nationalGridBmUnit:text"},
                  {"bmUnit:text"}, {"acceptanceNumber:numeric"}, {"acceptanceTime:timestamp with time zone"},
                  {"deemedBoFlag:boolean"}, {"soFlag:boolean"}, {"storFlag:boolean"}, {"rrFlag:boolean"}}));
  EXPECT_EQ(Sql("SELECT message_id, source_file, \"settlementDate\"::text, \"settlementPeriodFrom\"::text, "
                "to_char(\"timeFrom\" AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI'), \"levelTo\"::text, \"bmUnit\", "
                "\"soFlag\"::text, record->>'acceptanceNumber', received_at > now() - interval '1 minute' "
                "FROM iris.boalf ORDER BY id"),
            (Rows{{"m-1", "BOALF_202406011035_1.json", "2024-06-01", "21", "2024-06-01 10:00", "-25", "T_DRAXX-1",
                   "true", "123456", "t"},
                  {"m-1", "BOALF_202406011035_1.json", "2024-06-01", "22", "2024-06-01 10:30", "0.5", "T_DRAXX-1",
                   "false", "123457", "t"}}));
  // The record column holds each record as received.
  auto records = transform::ParseIrisRecords(kBoalf);
  ASSERT_TRUE(records);
  EXPECT_EQ(Sql("SELECT record = '" + (*records)[1].raw + "'::jsonb FROM iris.boalf ORDER BY id DESC LIMIT 1"),
            (Rows{{"t"}}));
  EXPECT_EQ(Sql("SELECT flow FROM voltarine_ingested WHERE message_id = 'm-1'"), (Rows{{"BOALF"}}));
}

TEST_F(DatasetTablesTest, LaterFieldAddsAColumnAndNullsMakeNone) {
  ASSERT_TRUE(Store("FREQ", "m-1", R"([{"measurementTime":"2024-06-01T10:00:15Z","frequency":50.012,"note":null}])"));
  EXPECT_EQ(Columns("freq").size(), 7u) << "a null field makes no column";
  auto second = Store("FREQ", "m-2", R"([{"frequency":49.98,"note":"late","extra":{"a":[1]}},{"note":null}])");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->columnsAdded, 2u);
  EXPECT_FALSE(second->tableCreated);
  EXPECT_EQ(Columns("freq"), (Rows{{"id:bigint"}, {"received_at:timestamp with time zone"}, {"message_id:text"},
                                   {"source_file:text"}, {"record:jsonb"},
                                   {"measurementTime:timestamp with time zone"}, {"frequency:numeric"},
                                   {"note:text"}, {"extra:jsonb"}}));
  EXPECT_EQ(Sql("SELECT coalesce(\"measurementTime\"::text, '-'), frequency::text, coalesce(note, '-'), "
                "coalesce(extra::text, '-') FROM iris.freq ORDER BY id"),
            (Rows{{"2024-06-01 11:00:15+01", "50.012", "-", "-"},
                  {"-", "49.98", "late", R"({"a": [1]})"},
                  {"-", "<NULL>", "-", "-"}}));
}

TEST_F(DatasetTablesTest, ValuesThatDoNotFitAreNullCountedAndKeptInTheRecord) {
  ASSERT_TRUE(Store("MID", "m-1", R"([{"price":41.5,"day":"2024-06-01","at":"2024-06-01T10:00:00Z",)"
                                  R"("ok":true,"unit":"x","obj":{"k":1}}])"));
  auto stored = Store("MID", "m-2",
                      R"([{"price":"41.5","day":"2024-02-30","at":"2024-06-01","ok":1,"unit":{"a":1},"obj":"s"},)"
                      R"({"price":42,"day":"2024-06-02","at":"2024-06-01T11:00:00","ok":false,"unit":7,"obj":[]}])");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->valuesNotFitting, 5u);
  EXPECT_EQ(stored->rowsStored, 2u);
  EXPECT_EQ(Sql("SELECT price::text, day::text, to_char(at AT TIME ZONE 'UTC', 'HH24:MI'), ok::text, unit, "
                "obj::text, record->>'price', record->>'day', record->'unit'::text "
                "FROM iris.mid WHERE message_id = 'm-2' ORDER BY id"),
            (Rows{{"<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "\"s\"", "41.5", "2024-02-30", "{\"a\": 1}"},
                  {"42", "2024-06-02", "11:00", "false", "7", "[]", "42", "2024-06-02", "7"}}));
}

TEST_F(DatasetTablesTest, RedeliveryIsDuplicateAndStoresNothingNotEvenItsNewColumns) {
  ASSERT_TRUE(Store("BOALF", "m-1", kBoalf));
  auto again = Store("BOALF", "m-1", R"([{"dataset":"BOALF","newField":1}])");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kDuplicate);
  EXPECT_EQ(Count("iris.boalf"), "2");
  EXPECT_EQ(Columns("boalf").size(), 21u);
  // The rolled-back column is not believed in: the next message adds it.
  auto next = Store("BOALF", "m-2", R"([{"dataset":"BOALF","newField":1}])");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->columnsAdded, 1u);
  EXPECT_EQ(Sql("SELECT \"newField\"::text FROM iris.boalf WHERE message_id = 'm-2'"), (Rows{{"1"}}));
  // The same for a message id already stored that would make a table.
  auto redelivered = Store("SYSWARN", "m-1", R"([{"warningText":"x"}])");
  ASSERT_FALSE(redelivered);
  EXPECT_EQ(redelivered.error().kind(), ErrorKind::kDuplicate);
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'iris' AND tablename = 'syswarn'"), (Rows{{"0"}}));
  auto made = Store("SYSWARN", "w-1", R"([{"warningText":"x"}])");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->tableCreated);
  EXPECT_EQ(Sql("SELECT \"warningText\" FROM iris.syswarn"), (Rows{{"x"}}));
}

TEST_F(DatasetTablesTest, MessagesWithoutIdWriteNoLedgerEntryAndEmptyTextsAreNull) {
  ASSERT_TRUE(Store("FREQ", "", R"([{"frequency":50}])"));
  DatasetMessage noFile = Message("FREQ", "", R"([{"frequency":50}])");
  noFile.sourceFile.clear();
  ASSERT_TRUE(tables->Store(noFile));
  EXPECT_EQ(Sql("SELECT count(*), count(message_id), count(source_file) FROM iris.freq"), (Rows{{"2", "0", "1"}}));
  EXPECT_EQ(Count("voltarine_ingested"), "0");
  // A message without records still has its ledger entry.
  auto empty = Store("FREQ", "e-1", "[]");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->rowsStored, 0u);
  EXPECT_EQ(Count("voltarine_ingested"), "1");
  EXPECT_EQ(Count("iris.freq"), "2");
}

TEST_F(DatasetTablesTest, AMessagesOwnTimeIdAndFileFillEveryRowOfEveryInsert) {
  // Three records: an INSERT of two rows and one of one row, then a record
  // that leaves a field out.
  DatasetMessage message = Message("FREQ", "m-9", R"([{"frequency":50,"note":"a"},{"frequency":49.9,"note":"b"},)"
                                                  R"({"frequency":50.1,"note":"c"},{"frequency":50.2}])");
  message.receivedAt = "2024-06-01 10:35:07+00";
  ASSERT_TRUE(tables->Store(message));
  ASSERT_TRUE(Store("FREQ", "m-10", R"([{"frequency":49.8,"note":"d"}])"));
  EXPECT_EQ(Sql("SELECT message_id, source_file, to_char(received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
                "frequency::text, coalesce(note, '-'), record->>'note' IS NOT DISTINCT FROM note "
                "FROM iris.freq WHERE message_id = 'm-9' ORDER BY id"),
            (Rows{{"m-9", "FREQ_202406011035_1.json", "2024-06-01 10:35:07", "50", "a", "t"},
                  {"m-9", "FREQ_202406011035_1.json", "2024-06-01 10:35:07", "49.9", "b", "t"},
                  {"m-9", "FREQ_202406011035_1.json", "2024-06-01 10:35:07", "50.1", "c", "t"},
                  {"m-9", "FREQ_202406011035_1.json", "2024-06-01 10:35:07", "50.2", "-", "t"}}));
  EXPECT_EQ(Sql("SELECT message_id, received_at > now() - interval '1 minute' FROM iris.freq WHERE message_id = 'm-10'"),
            (Rows{{"m-10", "t"}}))
      << "a message without its own time is received when stored";
  // The records are as they were before the store.
  EXPECT_EQ(message.records[3].raw, R"({"frequency":50.2})");
  ASSERT_EQ(message.records[0].fieldCount(), 2u);
  EXPECT_EQ(message.records[0].fields()[1].text, "a");
}

TEST_F(DatasetTablesTest, RestartReadsTheColumnsBackWithTheirTypes) {
  ASSERT_TRUE(Store("MID", "m-1", R"([{"price":41.5,"day":"2024-06-01","unit":"x"}])"));
  // Another process (a restart) meets the table it did not make.
  DatasetTables restarted(db);
  auto stored = StoreIn(restarted, Message("MID", "m-2", R"([{"price":"high","day":"2024-06-02","unit":5,"vol":3}])"));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->columnsAdded, 1u);
  EXPECT_EQ(stored->valuesNotFitting, 1u) << "the price column is numeric, though this process never saw it made";
  EXPECT_FALSE(stored->tableCreated);
  EXPECT_EQ(Sql("SELECT coalesce(price::text, '-'), day::text, unit, vol::text FROM iris.mid ORDER BY id"),
            (Rows{{"41.5", "2024-06-01", "x", "<NULL>"}, {"-", "2024-06-02", "5", "3"}}));
  // The first object still knows the table as it was, without vol: its
  // ADD COLUMN IF NOT EXISTS meets the column the other one made, quietly.
  ::testing::internal::CaptureStderr();
  auto first = StoreIn(*tables, Message("MID", "m-3", R"([{"price":1,"day":"2024-06-03","vol":4}])"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->valuesNotFitting, 0u);
  EXPECT_EQ(Sql("SELECT vol::text FROM iris.mid WHERE message_id = 'm-3'"), (Rows{{"4"}}));
  EXPECT_EQ(Columns("mid").size(), 9u);
}

TEST_F(DatasetTablesTest, ColumnsMadeByHandAreFilledByTheirRealTypes) {
  ASSERT_TRUE(Store("PN", "m-1", R"([{"level":1}])"));
  Sql("ALTER TABLE iris.pn ADD COLUMN small varchar(3), ADD COLUMN whole integer, ADD COLUMN tag uuid, "
      "ADD COLUMN twice numeric GENERATED ALWAYS AS (level * 2) STORED");
  DatasetTables fresh(db);
  auto stored = StoreIn(fresh, Message(
      "PN", "m-2",
      R"([{"level":2,"small":"abc","whole":5,"tag":"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11","twice":9},)"
      R"({"level":3,"small":"abcd","whole":5.5}])"));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->columnsAdded, 0u);
  EXPECT_EQ(stored->valuesNotFitting, 4u);  // tag, twice, abcd, 5.5
  EXPECT_EQ(Sql("SELECT level::text, coalesce(small, '-'), coalesce(whole::text, '-'), coalesce(tag::text, '-'), "
                "twice::text FROM iris.pn WHERE message_id = 'm-2' ORDER BY id"),
            (Rows{{"2", "abc", "5", "-", "4"}, {"3", "-", "-", "-", "6"}}));
}

TEST_F(DatasetTablesTest, AwkwardFieldNamesGetTheirOwnColumns) {
  const std::string hundred(100, 'n');
  const std::string body = R"([{"quo\"te":1,"id":"i","record":"r","message_id":"x","received_at":"2024-06-01",)"
                           R"("":"empty","x_field":true,"x":2,"ID":3,")" + hundred + R"(":"long",")" + hundred +
                           R"(x":"longer","id_field":4}])";
  auto stored = Store("AWKWARD", "m-1", body);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->columnsAdded, 12u);
  const std::string longColumn = ColumnNameFor(hundred), longerColumn = ColumnNameFor(hundred + "x");
  EXPECT_EQ(Sql("SELECT \"quo\"\"te\"::text, id_field, record_field, message_id_field, received_at_field::text, "
                "_field, x_field_field::text, x::text, \"ID\"::text, \"" + longColumn + "\", \"" + longerColumn +
                "\", id_field_field::text, message_id, record->>'id' FROM iris.awkward"),
            (Rows{{"1", "i", "r", "x", "2024-06-01", "empty", "true", "2", "3", "long", "longer", "4", "m-1", "i"}}));
  // A fresh object maps the same names to the same columns.
  DatasetTables fresh(db);
  auto again = StoreIn(fresh, Message("AWKWARD", "m-2", body));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->columnsAdded, 0u);
  EXPECT_EQ(again->valuesNotFitting, 0u);
  EXPECT_EQ(Count("iris.awkward"), "2");
}

TEST_F(DatasetTablesTest, DatasetNamesAreCheckedAndShareATableAcrossCase) {
  const std::string tooLong(61, 'A');
  for (std::string_view bad : {std::string_view(""), std::string_view("BO-ALF"), std::string_view("x\"y"),
                               std::string_view("a b"), std::string_view("\u00e9"), std::string_view(tooLong)}) {
    auto stored = Store(bad, "m-bad", R"([{"a":1}])");
    ASSERT_FALSE(stored) << bad;
    EXPECT_EQ(stored.error().kind(), ErrorKind::kMessageContent) << bad;
  }
  ASSERT_TRUE(Store("Boalf_2", "m-1", R"([{"a":1}])"));
  ASSERT_TRUE(Store("BOALF_2", "m-2", R"([{"a":2}])"));
  EXPECT_EQ(Sql("SELECT a::text FROM iris.boalf_2 ORDER BY id"), (Rows{{"1"}, {"2"}}));
  EXPECT_EQ(Sql("SELECT flow FROM voltarine_ingested ORDER BY message_id"), (Rows{{"Boalf_2"}, {"BOALF_2"}}));
}

TEST_F(DatasetTablesTest, RecordsJsonbCannotHoldAreMessageContentAndStoreNothing) {
  for (std::string_view body : {R"([{"a":1},{"a":"x\u0000y"}])", R"([{"a":1e131072}])", R"([{"\u0000":1}])"}) {
    auto stored = Store("BAD", "m-1", body);
    ASSERT_FALSE(stored) << body;
    EXPECT_EQ(stored.error().kind(), ErrorKind::kMessageContent) << body;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'iris'"), (Rows{{"0"}}));
  EXPECT_EQ(Count("voltarine_ingested"), "0");
}

// Messages waiting together are stored in one round trip, each in a
// transaction of its own, and each ends as it would alone: one that needs
// new columns or a new table goes alone after those before it, one that
// fails (refused by a constraint made by hand, a redelivery, a record jsonb
// cannot hold, a column changed under the loader) fails alone, the others
// are stored once and in order.
TEST_F(DatasetTablesTest, MessagesWaitingAreStoredTogetherAndEachEndsAsAlone) {
  ASSERT_TRUE(Store("TOGETHER", "t-0", R"([{"v":1}])"));
  Sql("ALTER TABLE iris.together ADD COLUMN capped numeric CHECK (capped < 100)");
  tables = std::make_unique<DatasetTables>(db);  // reads the table as it is now
  struct Sent {
    const char* dataset;
    const char* id;
    const char* body;
    std::optional<ErrorKind> failure;  // none: stored
  };
  struct Case {
    const char* name;
    const char* before;  // SQL run before the messages are sent, or ""
    std::vector<Sent> messages;
    Rows rows;  // message_id and v of the rows of iris.together they stored, in order
  };
  const Case cases[] = {
      {"all fit",
       "",
       {{"TOGETHER", "a-1", R"([{"v":2}])", {}},
        {"TOGETHER", "a-2", R"([{"v":3},{"v":4}])", {}},
        {"TOGETHER", "a-3", R"([{"v":5}])", {}}},
       {{"a-1", "2"}, {"a-2", "3"}, {"a-2", "4"}, {"a-3", "5"}}},
      {"a new column in the middle",
       "",
       {{"TOGETHER", "b-1", R"([{"v":6}])", {}},
        {"TOGETHER", "b-2", R"([{"v":7,"w":"x"}])", {}},
        {"TOGETHER", "b-3", R"([{"v":8,"w":"y"}])", {}}},
       {{"b-1", "6"}, {"b-2", "7"}, {"b-3", "8"}}},
      {"a new table in the middle",
       "",
       {{"TOGETHER", "c-1", R"([{"v":9}])", {}},
        {"TOGETHERNEW", "c-2", R"([{"u":1}])", {}},
        {"TOGETHER", "c-3", R"([{"v":10}])", {}}},
       {{"c-1", "9"}, {"c-3", "10"}}},
      {"one refused in the middle",
       "",
       {{"TOGETHER", "d-1", R"([{"v":11}])", {}},
        {"TOGETHER", "d-2", R"([{"v":12,"capped":500}])", ErrorKind::kMessageContent},
        {"TOGETHER", "d-3", R"([{"v":13}])", {}}},
       {{"d-1", "11"}, {"d-3", "13"}}},
      {"a redelivery in the middle",
       "",
       {{"TOGETHER", "e-1", R"([{"v":14}])", {}},
        {"TOGETHER", "a-1", R"([{"v":2}])", ErrorKind::kDuplicate},
        {"TOGETHER", "e-2", R"([{"v":15}])", {}}},
       {{"e-1", "14"}, {"e-2", "15"}}},
      {"a record jsonb cannot hold in the middle",
       "",
       {{"TOGETHER", "f-1", R"([{"v":16}])", {}},
        {"TOGETHER", "f-2", R"([{"v":17,"s":"x\u0000y"}])", ErrorKind::kMessageContent},
        {"TOGETHER", "f-3", R"([{"v":18}])", {}}},
       {{"f-1", "16"}, {"f-3", "18"}}},
      // Every message of the batch fails the columns guard; each is then
      // stored under the new type, in order.
      {"a column changed under the loader",
       "ALTER TABLE iris.together ALTER COLUMN v TYPE integer USING round(v)",
       {{"TOGETHER", "g-1", R"([{"v":19}])", {}},
        {"TOGETHER", "g-2", R"([{"v":20.5}])", {}},
        {"TOGETHER", "g-3", R"([{"v":21}])", {}}},
       {{"g-1", "19"}, {"g-2", "<NULL>"}, {"g-3", "21"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.before != '\0') Sql(c.before);
    std::vector<DatasetMessage> messages;
    for (const Sent& m : c.messages) messages.push_back(Message(m.dataset, m.id, m.body));
    const std::vector<DatasetMessage> sent = messages;
    std::vector<DatasetMessage*> pointers;
    for (DatasetMessage& m : messages) pointers.push_back(&m);
    std::vector<Result<StoreReport>> results = tables->StoreMany(pointers);
    ASSERT_EQ(results.size(), c.messages.size());
    std::size_t distinct = 0;  // messages that stored rows in iris.together
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(c.messages[i].id);
      if (c.messages[i].failure) {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().kind(), *c.messages[i].failure) << results[i].error().text();
      } else {
        ASSERT_TRUE(results[i]) << results[i].error().text();
        EXPECT_EQ(results[i]->rowsStored, messages[i].records.size());
        distinct += std::string_view(c.messages[i].dataset) == "TOGETHER";
        EXPECT_EQ(Sql("SELECT count(*) FROM voltarine_ingested WHERE message_id = '" + std::string(c.messages[i].id) +
                      "'"),
                  (Rows{{"1"}}));
      }
      // Each message is as it was sent: its records' bytes came back.
      ASSERT_EQ(messages[i].records.size(), sent[i].records.size());
      for (std::size_t r = 0; r < sent[i].records.size(); ++r) EXPECT_EQ(messages[i].records[r].raw, sent[i].records[r].raw);
    }
    const std::string prefix = std::string(1, c.messages[0].id[0]) + "-%";
    EXPECT_EQ(Sql("SELECT message_id, v::text FROM iris.together WHERE message_id LIKE '" + prefix + "' ORDER BY id"),
              c.rows);
    // A transaction of its own for each message, one for all its rows.
    EXPECT_EQ(Sql("SELECT count(DISTINCT xmin::text) FROM iris.together WHERE message_id LIKE '" + prefix + "'"),
              (Rows{{std::to_string(distinct)}}));
  }
  EXPECT_EQ(Sql("SELECT w FROM iris.together WHERE message_id LIKE 'b-%' ORDER BY id"),
            (Rows{{"<NULL>"}, {"x"}, {"y"}}));
  EXPECT_EQ(Sql("SELECT u::text, message_id FROM iris.togethernew"), (Rows{{"1", "c-2"}}));
}

// An operator changes a column's type while the loader runs: the next
// message finds out in its own transaction, the table is read again and the
// message stored under the new type, not quarantined. Values are then
// checked against the new type; where PostgreSQL rounds one (a numeric(p,s)
// column), a line says so once per column.
TEST_F(DatasetTablesTest, AColumnTypeChangedWhileRunningIsReadAgainAndTheNextMessageStoredUnderIt) {
  struct Case {
    const char* name;
    const char* alter;         // the operator's change, between two messages
    const char* body;          // the message after it
    std::size_t notFitting;    // its values checked against the new type
    Rows stored;               // v of its rows, as text
    const char* roundedLine;   // a line of the log, or "" for none
  };
  const Case cases[] = {
      {"numeric to integer", "integer USING round(v)", R"([{"v":42},{"v":50.6}])", 1, {{"42"}, {"<NULL>"}}, ""},
      {"integer to numeric", "numeric", R"([{"v":50.6}])", 0, {{"50.6"}}, ""},
      {"numeric to numeric(10,0)", "numeric(10,0)", R"([{"v":50.6},{"v":7.25}])", 0, {{"51"}, {"7"}},
       "column \"v\" is numeric(10,0): the database rounded 50.6 of message TYPED3-3 to 0 decimals"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dataset = "TYPED" + std::to_string(++n);
    const std::string table = "iris.typed" + std::to_string(n);
    std::optional<DatasetTables> loader(std::in_place, db);
    auto store = [&](const std::string& id, std::string_view body) { return StoreIn(*loader, Message(dataset, id, body)); };
    ASSERT_TRUE(store(dataset + "-1", R"([{"v":1.5}])"));
    if (std::string_view(c.name).starts_with("integer")) {
      // Made an integer column before this loader first met the table.
      Sql("ALTER TABLE " + table + " ALTER COLUMN v TYPE integer USING round(v)");
      loader.emplace(db);
      ASSERT_TRUE(store(dataset + "-2", R"([{"v":2}])"));
    }
    Sql("ALTER TABLE " + table + " ALTER COLUMN v TYPE " + c.alter);
    ::testing::internal::CaptureStderr();
    auto stored = store(dataset + "-3", c.body);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->valuesNotFitting, c.notFitting);
    EXPECT_EQ(Sql("SELECT v::text FROM " + table + " WHERE message_id = '" + dataset + "-3' ORDER BY id"), c.stored);
    EXPECT_NE(log.find("its columns changed since they were read"), std::string::npos) << log;
    if (*c.roundedLine != '\0') {
      EXPECT_NE(log.find(c.roundedLine), std::string::npos) << log;
    }
    // Known from then on: no second reading, and the rounding is said once.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store(dataset + "-4", c.body));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(DatasetTablesTest, FailedTransactionLeavesNoPhantomColumnAndTheTableIsReadAgain) {
  ASSERT_TRUE(Store("FUELINST", "m-1", R"([{"fuelType":"CCGT","generation":100}])"));
  // A trigger refuses the next rows (not for their values: a database error
  // of the statement), after this message's ADD COLUMN ran.
  Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.record ? 'refuse' THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; END $$");
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON iris.fuelinst FOR EACH ROW EXECUTE FUNCTION refuse()");
  auto refused = Store("FUELINST", "m-2", R"([{"fuelType":"WIND","generation":5,"newOne":"2024-06-01","refuse":1}])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Columns("fuelinst").size(), 7u);
  // The next message with that field adds its column again and works.
  auto next = Store("FUELINST", "m-3", R"([{"fuelType":"WIND","newOne":"2024-06-02"}])");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->columnsAdded, 1u);
  EXPECT_EQ(Sql("SELECT \"newOne\"::text FROM iris.fuelinst WHERE message_id = 'm-3'"), (Rows{{"2024-06-02"}}));
  EXPECT_EQ(Sql("SELECT data_type FROM information_schema.columns WHERE table_name = 'fuelinst' "
                "AND column_name = 'newOne'"),
            (Rows{{"date"}}));
  // A table dropped by hand fails one message, then is made again.
  Sql("DROP TABLE iris.fuelinst");
  auto dropped = Store("FUELINST", "m-4", R"([{"fuelType":"NUCLEAR"}])");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), ErrorKind::kDatabaseUnavailable);
  auto remade = Store("FUELINST", "m-4", R"([{"fuelType":"NUCLEAR"}])");
  ASSERT_TRUE(remade) << remade.error().text();
  EXPECT_TRUE(remade->tableCreated);
  EXPECT_EQ(Sql("SELECT \"fuelType\" FROM iris.fuelinst"), (Rows{{"NUCLEAR"}}));
}

TEST_F(DatasetTablesTest, TwoWritersMakingTheSameTablesAtOnceBothSucceed) {
  // Two objects on two threads stand for two processes: each round both
  // make a new table and new columns in it at the same moment.
  DatasetTables other(db);
  for (int round = 0; round < 8; ++round) {
    const std::string dataset = "RACE" + std::to_string(round);
    Result<StoreReport> a = Fail("not run"), b = Fail("not run");
    std::thread ta([&] { a = StoreIn(*tables, Message(dataset, "a" + std::to_string(round), R"([{"x":1,"y":"s"}])")); });
    std::thread tb([&] { b = StoreIn(other, Message(dataset, "b" + std::to_string(round), R"([{"x":2,"z":true}])")); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(Count("iris.race" + std::to_string(round)), "2");
  }
}

TEST_F(DatasetTablesTest, ManyRecordsKeepTheirOrderAcrossInsertsOfSeveralRows) {
  // Runs of one column set longer than one INSERT, broken by other sets,
  // with values that do not fit in the middle of a run.
  std::string body = "[";
  for (int i = 0; i < 80; ++i) {
    if (i > 0) body += ',';
    if (i == 37 || i == 38) {
      body += "{\"n\":" + std::to_string(i) + "}";
    } else if (i == 50) {
      body += "{\"s\":\"first s\",\"n\":50}";  // the same columns, in another order
    } else {
      const std::string s = i % 7 == 3 ? std::string("[1]") : "\"s" + std::to_string(i) + "\"";
      body += "{\"n\":" + std::to_string(i) + ",\"s\":" + s + "}";
    }
  }
  body += "]";
  auto stored = Store("MANY", "m-1", body);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->rowsStored, 80u);
  EXPECT_EQ(stored->valuesNotFitting, 10u);  // the arrays in the text column
  Rows expected;
  for (int i = 0; i < 80; ++i) {
    std::string s = i == 37 || i == 38 || i % 7 == 3 ? "-" : i == 50 ? "first s" : "s" + std::to_string(i);
    expected.push_back({std::to_string(i), s, std::to_string(i)});
  }
  EXPECT_EQ(Sql("SELECT n::text, coalesce(s, '-'), record->>'n' FROM iris.many ORDER BY id"), expected);
}

// A record of fields f<from>..f<to - 1>, each true (a byte: the row fits a page).
std::string WideBody(int from, int to) {
  std::string body = "[{";
  for (int i = from; i < to; ++i) body += (i > from ? ",\"f" : "\"f") + std::to_string(i) + "\":true";
  return body + "}]";
}

TEST_F(DatasetTablesTest, ATableAtTheColumnLimitKeepsStoringWithTheRestInTheRecord) {
  ::testing::internal::CaptureStderr();
  auto stored = Store("WIDE", "m-1", WideBody(0, 1596));  // 5 own columns + 1596 fields: one too many
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->valuesBeyondColumnLimit, 1u);
  EXPECT_EQ(Columns("wide").size(), 1600u);
  EXPECT_EQ(Sql("SELECT record->>'f1595', f1594::text FROM iris.wide"), (Rows{{"true", "true"}}));
  EXPECT_NE(said.find("has reached PostgreSQL's limit of 1600 columns"), std::string::npos) << said;
  // Said once: the next message of the full table is quiet.
  ::testing::internal::CaptureStderr();
  auto again = Store("WIDE", "m-2", WideBody(1590, 1600));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->valuesBeyondColumnLimit, 5u);
  EXPECT_EQ(Count("voltarine_ingested"), "2");
}

TEST_F(DatasetTablesTest, DroppedColumnsCountAgainstTheLimitAsPostgresCountsThem) {
  ASSERT_TRUE(Store("SHRUNK", "m-1", WideBody(0, 10)));
  Sql("ALTER TABLE iris.shrunk DROP COLUMN f0, DROP COLUMN f1, DROP COLUMN f2, DROP COLUMN f3, DROP COLUMN f4");
  // 15 column numbers used, 10 live: 1585 more fit, not 1590.
  DatasetTables restarted(db);
  ::testing::internal::CaptureStderr();
  auto stored = StoreIn(restarted, Message("SHRUNK", "m-2", WideBody(100, 1690)));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->columnsAdded, 1585u);
  EXPECT_EQ(stored->valuesBeyondColumnLimit, 5u);
  EXPECT_EQ(Columns("shrunk").size(), 1595u);
  EXPECT_EQ(Sql("SELECT record->>'f1689' FROM iris.shrunk WHERE message_id = 'm-2'"), (Rows{{"true"}}));
}

TEST_F(DatasetTablesTest, TimesWithoutOffsetAreUtcWhateverTheSessionZone) {
  ASSERT_TRUE(Store("TIMES", "m-1", R"([{"at":"2024-01-15T10:00:00","at2":"2024-07-15T10:00:00.25"}])"));
  EXPECT_EQ(Sql("SELECT to_char(at AT TIME ZONE 'UTC', 'HH24:MI:SS'), to_char(at2 AT TIME ZONE 'UTC', 'HH24:MI:SS.MS') "
                "FROM iris.times"),
            (Rows{{"10:00:00", "10:00:00.250"}}));
}

// The rules' checks stand in for PostgreSQL's input functions: what they let
// through, the server takes, cast as the insert casts it; what they keep out
// as the server would, the server refuses.
TEST_F(DatasetTablesTest, ServerAgreesWithTheFitRules) {
  for (const testing::FitCase& c : testing::FitCases()) {
    if (!c.param && c.server == testing::Server::kPolicy) continue;
    const std::string sql = "SELECT $1::" + std::string(c.sql);
    const std::string param[] = {c.param ? *c.param : std::string(c.value.text)};
    auto taken = db->Exec(sql, param);
    EXPECT_EQ(taken.has_value(), c.param.has_value()) << c.name << ": " << (taken ? "taken" : taken.error().text());
  }
}

TEST_F(DatasetTablesTest, SparseRecordsShareOneInsertTextPerTableAndColumnsMadeByHandKeepTheirDefaults) {
  // The first message makes ten columns; each later one fills another subset.
  ASSERT_TRUE(Store("SPARSE", "m-0", R"([{"f0":0,"f1":1,"f2":2,"f3":3,"f4":4,"f5":5,"f6":6,"f7":7,"f8":8,"f9":9}])"));
  Sql("ALTER TABLE iris.sparse ADD COLUMN note text NOT NULL DEFAULT 'by hand'");
  DatasetTables restarted(db);  // reads the hand-made column back
  for (int m = 1; m <= 40; ++m) {
    std::string body = "[{";
    for (int f = 0; f < 10; ++f) {
      if ((m >> (f % 6)) & 1) body += std::string(body.size() > 2 ? "," : "") + "\"f" + std::to_string(f) + "\":" + std::to_string(m);
    }
    body += "}]";
    auto stored = StoreIn(restarted, Message("SPARSE", "m-" + std::to_string(m), body));
    ASSERT_TRUE(stored) << stored.error().text() << " " << body;
  }
  auto texts = db->Exec("SELECT count(DISTINCT statement) FROM pg_prepared_statements WHERE statement LIKE "
                        "'INSERT INTO iris.\"sparse\"%'");
  ASSERT_TRUE(texts);
  EXPECT_LE(std::stoi(texts->rows.at(0).at(0)), 2) << "one text before the hand-made column, one after";
  EXPECT_EQ(Sql("SELECT count(*), count(*) FILTER (WHERE note = 'by hand') FROM iris.sparse WHERE message_id <> 'm-0'"),
            (Rows{{"40", "40"}}));
  EXPECT_EQ(Sql("SELECT coalesce(f0::text, '-') || coalesce(f5::text, '-') FROM iris.sparse WHERE message_id = 'm-2'"),
            (Rows{{"--"}}));
  EXPECT_EQ(Sql("SELECT f1::text FROM iris.sparse WHERE message_id = 'm-2'"), (Rows{{"2"}}));
}

}  // namespace
}  // namespace voltarine::loading
