// Storing messages: decoding, one transaction per message, upserts, rollback.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "loading/db.h"
#include "loading/save.h"
#include "pg_fixture.h"

namespace voltarine::loading {
namespace {

// Saves messages through the handle under test, then reads the tables back over separate libpq
// connections, so the checks see committed data only. The flow tables exist before each test
// starts. Save keeps the status and the standard output of one message, which together show
// whether a statement failed or a flow was unknown. Where the number of insert attempts matters,
// CountAndRefuse must run before Save and Attempts after it. It can run once per test, because its
// sequence and function have fixed names.
class SaveTest : public testing::PgDbTest<true> {
 protected:

  // Counts every attempted insert into table (a sequence is not rolled back)
  // and refuses the row whose column equals refuse.
  void CountAndRefuse(const std::string& table, const std::string& column, const std::string& refuse) {
    Sql("CREATE SEQUENCE attempts");
    // The counter moves before the comparison, so the refused row is counted too. The column is
    // compared as text: "3" refuses the number 3, while "never" equals no number and leaves a
    // trigger that only counts.
    Sql("CREATE FUNCTION count_and_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM nextval('attempts'); IF NEW.\"" + column + "\"::text = '" + refuse +
        "' THEN RAISE EXCEPTION 'row refused by test'; END IF; RETURN NEW; END $$");
    Sql("CREATE TRIGGER count_and_refuse BEFORE INSERT ON \"" + table +
        "\" FOR EACH ROW EXECUTE FUNCTION count_and_refuse()");
  }
  // A new sequence already shows last_value 1 with is_called false, so last_value alone could not
  // tell no attempt from one.
  std::string Attempts() { return Sql("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM attempts")[0][0]; }

  // Each call overwrites out. GoogleTest allows one stdout capture at a time, so work passed as
  // alongside must not start its own.
  Status Save(std::string_view type, std::string_view body, const WhileExecuting& alongside = {}) {
    ::testing::internal::CaptureStdout();
    Status s = SaveMessageToDb(*db, type, body, alongside);
    out = ::testing::internal::GetCapturedStdout();
    return s;
  }

  std::string out;  // standard output of the last Save
};

// The second row's lower-case keys fill the same columns as the first row's. The empty third row
// shows what absent fields become: empty text, zero, and year 1 for PubTs, never NULL. Decimals
// are compared by value written plainly, so "49.980" reads back as 49.98 and "-1e-7" as
// -0.0000001.
TEST_F(SaveTest, StoresEveryRowWithOneInstantPerRowAndNoNulls) {
  ASSERT_TRUE(Save("MDV", R"([{"flow":"MDV","messageId":"m1","subject":"BMRS.MDV","TE":"a","DV":"49.980"},
                              {"flow":"MDV","messageId":"m1","subject":"BMRS.MDV","te":"b","dv":"-1e-7"},
                              {}])"));
  EXPECT_EQ(Sql("SELECT \"MessageType\", \"MessageId\", \"subject\", \"TE\", \"DV\"::text, \"PubTs\", "
                "\"CreatedAt\" = \"UpdatedAt\", \"CreatedAt\" > now() - interval '1 minute' FROM \"MDV\" ORDER BY id"),
            (testing::Rows{{"MDV", "m1", "BMRS.MDV", "a", "49.98", "0001-01-01 00:00:00 UTC", "t", "t"},
                           {"MDV", "m1", "BMRS.MDV", "b", "-0.0000001", "0001-01-01 00:00:00 UTC", "t", "t"},
                           {"", "", "", "", "0", "0001-01-01 00:00:00 UTC", "t", "t"}}));
  EXPECT_EQ(out, "");
  auto ids = Sql("SELECT count(DISTINCT id) FROM \"MDV\"");
  EXPECT_EQ(ids[0][0], "3");
}

// The row's own flow still lands in the MessageType column, which is why a row of table MDP reads
// "MDV" there.
TEST_F(SaveTest, MessageTypeChoosesTheTableNotTheRowsFlow) {
  ASSERT_TRUE(Save("MDP", R"([{"flow":"MDV","TE":"x","DP":"3"}])"));
  EXPECT_EQ(Sql("SELECT \"MessageType\", \"DP\" FROM \"MDP\""), (testing::Rows{{"MDV", "3"}}));
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDV\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, FailingThirdInsertOfFiveLeavesNothingAndStopsThere) {
  CountAndRefuse("MDP", "DP", "3");
  auto saved = Save("MDP", R"([{"DP":"1"},{"DP":"2"},{"DP":"3"},{"DP":"4"},{"DP":"5"}])");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("row refused by test"), std::string::npos) << saved.error().text();
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
  // Rows 1 and 2 passed the trigger and row 3 raised, which makes three attempts; rows 4 and 5
  // were not tried. This is read before the next Save, which would move the counter on.
  EXPECT_EQ(Attempts(), "3");
  EXPECT_NE(out.find("SQL error: " + saved.error().text()), std::string::npos) << out;
  // The handle is still good for the next message.
  ASSERT_TRUE(Save("MDP", R"([{"DP":"1"},{"DP":"2"}])"));
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"2"}}));
}

TEST_F(SaveTest, BadValuesFailTheWholeMessageBeforeAnyInsert) {
  CountAndRefuse("MDP", "DP", "never");
  // Where a body has a bad row, a good one stands before it, so zero attempts proves that decoding
  // ends before the first insert. The cases are a JSON number, an empty string, an object, a
  // fraction for a whole-number field, a bare 7 as a row, an object as the body, and a cut-off
  // array.
  for (const char* body : {R"([{"DP":"1"},{"DP":2}])", R"([{"DP":"1"},{"DP":""}])",
                           R"([{"DP":"1"},{"TE":{"a":"b"}}])", R"([{"DP":"1"},{"DP":"1.5"}])",
                           R"([{"DP":"1"}, 7])", R"({"DP":"1"})", R"([{"DP":"1"})"}) {
    auto saved = Save("MDP", body);
    EXPECT_FALSE(saved) << body;
    EXPECT_EQ(out, "") << body << ": no statement is issued";
  }
  EXPECT_EQ(Attempts(), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, FlowOutsideTheCatalogueIsReportedAndNotStored) {
  ASSERT_TRUE(Save("XYZ", R"([{"TE":"x"}])"));
  EXPECT_EQ(out, "XYZ message is not accounted for\n");
  // The lookup is case-sensitive: "mdp" does not find MDP, although row keys match in either case.
  ASSERT_TRUE(Save("mdp", R"([{"TE":"x"}])"));
  EXPECT_EQ(out, "mdp message is not accounted for\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, RowsDecodedOnAnotherThreadAreStoredLaterWithTheTimeOfStoring) {
  Result<DecodedMessage> mdp, xyz;
  ::testing::internal::CaptureStdout();
  // The join comes before mdp and xyz are read, so the two threads never touch them at the same
  // time.
  std::thread([&] {
    mdp = DecodeMessage("MDP", R"([{"TE":"x","DP":"3"},{"TE":"y","DP":"4"}])");
    xyz = DecodeMessage("XYZ", R"([{"TE":"x"}])");
  }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // decoding writes nothing
  ASSERT_TRUE(mdp);
  ASSERT_TRUE(xyz);
  EXPECT_EQ(xyz->record, nullptr);
  // Taken after decoding and before storing. A CreatedAt later than this can only have been set
  // while saving, and the sleep below keeps the two moments clearly apart.
  const std::string decodedAt = Sql("SELECT clock_timestamp()")[0][0];
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(SaveDecodedMessage(*db, *mdp));
  ASSERT_TRUE(SaveDecodedMessage(*db, *xyz));
  // The notice for an unknown flow comes from saving, not from decoding, and the save still counts
  // as a success.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "XYZ message is not accounted for\n");
  EXPECT_EQ(Sql("SELECT \"TE\", \"DP\", \"CreatedAt\" > '" + decodedAt + "'::timestamptz FROM \"MDP\" ORDER BY id"),
            (testing::Rows{{"x", "3", "t"}, {"y", "4", "t"}}));

  // A body that cannot be decoded fails at decoding, before any database work.
  Result<DecodedMessage> bad = DecodeMessage("MDP", R"([{"DP":"three"}])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("\"three\""), std::string::npos) << bad.error().text();
}

TEST_F(SaveTest, EmptyArrayAndNullCommitNothingAndSucceed) {
  EXPECT_TRUE(Save("MDP", "[]"));
  EXPECT_TRUE(Save("MDP", "null"));
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, CommitFailureLeavesNothing) {
  // A deferred constraint is checked at commit: the inserts pass, the commit fails.
  Sql("ALTER TABLE \"MDP\" ADD CONSTRAINT one_te UNIQUE (\"TE\") DEFERRABLE INITIALLY DEFERRED");
  // Both rows carry the same TE, so the duplicate surfaces only at COMMIT, and the save has to
  // report that statement's error as well.
  auto saved = Save("MDP", R"([{"TE":"same","DP":"1"},{"TE":"same","DP":"2"}])");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("one_te"), std::string::npos) << saved.error().text();
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, ServerGoneBetweenMessagesIsRecoveredAtBegin) {
  ASSERT_TRUE(Save("MDP", R"([{"DP":"1"}])"));
  // The server ends every other session of this database (the pooled one).
  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()");
  int runs = 0;  // work alongside runs once, on whichever connection gets that far
  // The handle still holds the ended session when this save begins, so success means it went on
  // with a working one. The final count of 2 includes the row committed before the session was
  // ended.
  EXPECT_TRUE(Save("MDP", R"([{"DP":"2"}])", [&] { return ++runs, Ok(); })) << out;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"2"}}));
}

TEST_F(SaveTest, WorkAlongsideRunsOnceWhileTheInsertsAreExecutedAndUncommitted) {
  int runs = 0;
  testing::Rows during, visible;
  auto alongside = [&]() -> Status {
    ++runs;
    // The loader's session has written (an id is assigned at the first
    // insert) and not committed: another session sees nothing yet.
    const std::string writing = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                "AND pid <> pg_backend_pid() AND backend_xid IS NOT NULL";
    // The inserts may not have reached the server when this work starts, so it polls up to 200
    // times with 10 ms pauses, about two seconds. The last answer stays in during, and a timeout
    // then shows up as a failed comparison below.
    for (int i = 0; i < 200 && (during = Sql(writing)) != testing::Rows{{"1"}}; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read while the loader's transaction is still open. A count of 2 here would mean the rows
    // were committed before this work had finished.
    visible = Sql("SELECT count(*) FROM \"MDP\"");
    return Ok();
  };
  ASSERT_TRUE(Save("MDP", R"([{"DP":"1"},{"DP":"2"}])", alongside)) << out;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(during, (testing::Rows{{"1"}}));
  EXPECT_EQ(visible, (testing::Rows{{"0"}}));
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"2"}}));
}

TEST_F(SaveTest, FailingWorkAlongsideRollsTheInsertsBack) {
  int runs = 0;
  auto failing = [&]() -> Status {
    ++runs;
    return Fail("disk full");
  };
  auto saved = Save("MDP", R"([{"DP":"1"},{"DP":"2"}])", failing);
  ASSERT_FALSE(saved);
  // The text of the failing work comes back unchanged, with no prefix added.
  EXPECT_EQ(saved.error().text(), "disk full");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
  // Nothing reached the server: the work is not run, the caller does it.
  EXPECT_FALSE(Save("MDP", R"([{"DP":2}])", failing));
  EXPECT_EQ(runs, 1);
  // The handle is still good, the rolled-back connection with it.
  ASSERT_TRUE(Save("MDP", R"([{"DP":"3"}])", [] { return Ok(); }));
  EXPECT_EQ(Sql("SELECT \"DP\" FROM \"MDP\""), (testing::Rows{{"3"}}));
}

}  // namespace
}  // namespace voltarine::loading
