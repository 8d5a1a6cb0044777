// Storing messages: decoding, one transaction per message, upserts, rollback.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "loading/db.h"
#include "loading/ledger.h"
#include "loading/rows_json_decoder.h"
#include "loading/bmrs_save.h"
#include "pg_fixture.h"

namespace voltarine::loading {
namespace {

// Sends messages through decoding and storing into a PostgreSQL test database, then reads the
// tables back with Sql to see what was kept. Save captures standard output around one store and
// leaves it in out, so a test can check both the result and what was logged, and must do so before
// the next Save. CountAndRefuse plants a trigger that makes a chosen row fail, and Attempts tells
// how many inserts were tried even after a rollback. Later tests follow the ledger table
// voltarine_ingested, which turns a message id seen again into kDuplicate, and the
// voltarine_rejected table for quarantined messages.
class SaveTest : public testing::PgDbTest<true> {
 protected:

  // Counts every attempted insert into table (a sequence is not rolled back)
  // and refuses the row whose column equals refuse.
  void CountAndRefuse(const std::string& table, const std::string& column, const std::string& refuse) {
    // The names are fixed, so this can run only once per database.
    Sql("CREATE SEQUENCE attempts");
    // nextval comes before the comparison, so the refused row is counted too. The column is
    // compared as text, and a null column compares as null, which IF takes as false: such a row
    // passes.
    Sql("CREATE FUNCTION count_and_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM nextval('attempts'); IF NEW.\"" + column + "\"::text = '" + refuse +
        "' THEN RAISE EXCEPTION 'row refused by test'; END IF; RETURN NEW; END $$");
    Sql("CREATE TRIGGER count_and_refuse BEFORE INSERT ON \"" + table +
        "\" FOR EACH ROW EXECUTE FUNCTION count_and_refuse()");
  }
  // A new sequence already has last_value 1 with is_called false; without the CASE, no attempt at
  // all would read as 1.
  std::string Attempts() { return Sql("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM attempts")[0][0]; }

  Status Save(std::string_view type, std::string_view body, std::string_view messageId = {}) {
    ::testing::internal::CaptureStdout();
    // gtest allows one stdout capture at a time, so a test must not have its own capture open when
    // it calls Save.
    Status s = testing::SaveMessageToDb(*db, type, body, messageId);
    out = ::testing::internal::GetCapturedStdout();
    return s;
  }

  std::string out;  // standard output of the last Save
};

TEST_F(SaveTest, StoresEveryRowWithOneInstantPerRowAndNoNulls) {
  // The first row spells its keys TE and DV, the second te and dv, and both must reach the same
  // columns. The empty object shows the defaults: empty strings, 0 and the first instant of year 1
  // instead of nulls.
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

TEST_F(SaveTest, MessageTypeChoosesTheTableNotTheRowsFlow) {
  // The type argument picks the table MDP, while the row's own flow, MDV, is still what lands in
  // its MessageType column.
  ASSERT_TRUE(Save("MDP", R"([{"flow":"MDV","TE":"x","DP":"3"}])"));
  EXPECT_EQ(Sql("SELECT \"MessageType\", \"DP\" FROM \"MDP\""), (testing::Rows{{"MDV", "3"}}));
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDV\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, FailingThirdInsertOfFiveLeavesNothingAndStopsThere) {
  CountAndRefuse("MDP", "DP", "3");
  auto saved = Save("MDP", R"([{"DP":"1"},{"DP":"2"},{"DP":"3"},{"DP":"4"},{"DP":"5"}])");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("row refused by test"), std::string::npos) << saved.error().text();
  // Rows 1 and 2 had been inserted before row 3 was refused, so an empty table shows that they
  // were rolled back.
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
  // Three attempts mean that 4 and 5 were never tried.
  EXPECT_EQ(Attempts(), "3");
  EXPECT_NE(out.find("SQL error: " + saved.error().text()), std::string::npos) << out;
  // The handle is still good for the next message.
  ASSERT_TRUE(Save("MDP", R"([{"DP":"1"},{"DP":"2"}])"));
  // The trigger is still in place, but neither 1 nor 2 is the value it refuses.
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"2"}}));
}

TEST_F(SaveTest, BadValuesFailTheWholeMessageBeforeAnyInsert) {
  // No DP value reads as "never", so here the trigger only counts.
  CountAndRefuse("MDP", "DP", "never");
  // The first five bodies begin with a good row, so storing while still decoding would show up as
  // an attempt. The last two are an object where an array is expected and an array that is not
  // closed.
  for (const char* body : {R"([{"DP":"1"},{"DP":2}])", R"([{"DP":"1"},{"DP":""}])",
                           R"([{"DP":"1"},{"TE":{"a":"b"}}])", R"([{"DP":"1"},{"DP":"1.5"}])",
                           R"([{"DP":"1"}, 7])", R"({"DP":"1"})", R"([{"DP":"1"})"}) {
    auto saved = Save("MDP", body);
    EXPECT_FALSE(saved) << body;
    EXPECT_EQ(out, "") << body << ": no statement is issued";
  }
  // The table count alone could not tell an insert that was rolled back from one never tried; the
  // sequence can.
  EXPECT_EQ(Attempts(), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, FlowOutsideTheCatalogueIsReportedAndNotStored) {
  ASSERT_TRUE(Save("XYZ", R"([{"TE":"x"}])"));
  EXPECT_EQ(out, "XYZ message is not accounted for\n");
  // The lookup is case-sensitive: mdp is unknown although MDP has a table. An unknown type still
  // returns success, with only the printed line to tell of it.
  ASSERT_TRUE(Save("mdp", R"([{"TE":"x"}])"));
  EXPECT_EQ(out, "mdp message is not accounted for\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, RowsDecodedOnAnotherThreadAreStoredLaterWithTheTimeOfStoring) {
  Result<DecodedMessage> mdp, xyz;
  ::testing::internal::CaptureStdout();
  // The join comes before the first read of mdp and xyz, so the two threads never touch them at
  // the same time.
  std::thread([&] {
    mdp = DecodeMessage("MDP", R"([{"TE":"x","DP":"3"},{"TE":"y","DP":"4"}])");
    xyz = DecodeMessage("XYZ", R"([{"TE":"x"}])");
  }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // decoding writes nothing
  ASSERT_TRUE(mdp);
  ASSERT_TRUE(xyz);
  // A null record marks a type without a table. Decoding stays silent about it, and
  // SaveDecodedMessage prints the line later.
  EXPECT_EQ(xyz->record, nullptr);
  // Taken after decoding, so a CreatedAt fixed during decoding would be earlier than this and fail
  // the comparison below.
  const std::string decodedAt = Sql("SELECT clock_timestamp()")[0][0];
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(SaveDecodedMessage(*db, *mdp));
  ASSERT_TRUE(SaveDecodedMessage(*db, *xyz));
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
  // A JSON null body counts as an empty array, not as a decoding error.
  EXPECT_TRUE(Save("MDP", "null"));
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, CommitFailureLeavesNothing) {
  // A deferred constraint is checked at commit: the inserts pass, the commit fails.
  Sql("ALTER TABLE \"MDP\" ADD CONSTRAINT one_te UNIQUE (\"TE\") DEFERRABLE INITIALLY DEFERRED");
  auto saved = Save("MDP", R"([{"TE":"same","DP":"1"},{"TE":"same","DP":"2"}])");
  ASSERT_FALSE(saved);
  // The constraint's name in the error shows that the failure of the commit itself reaches the
  // caller.
  EXPECT_NE(saved.error().text().find("one_te"), std::string::npos) << saved.error().text();
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"0"}}));
}

TEST_F(SaveTest, ServerGoneBetweenMessagesIsRecoveredAtBegin) {
  ASSERT_TRUE(Save("MDP", R"([{"DP":"1"}])"));
  // The server ends every other session of this database (the pooled one).
  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()");
  // The session is already dead when this message starts. No insert of it has run at BEGIN, so
  // starting afresh there cannot store it twice; the count of 2 below is one row per message.
  EXPECT_TRUE(Save("MDP", R"([{"DP":"2"}])")) << out;
  EXPECT_EQ(Sql("SELECT count(*) FROM \"MDP\""), (testing::Rows{{"2"}}));
}

TEST_F(SaveTest, AMessageIdIsStoredOnceHoweverOftenItComes) {
  ASSERT_TRUE(Save("MDP", R"([{"DP":"1"},{"DP":"2"}])", "ID:broker-1"));
  // Two repeats, so that a refused duplicate is also shown to leave the first ledger entry
  // standing.
  for (int again = 0; again < 2; ++again) {
    auto saved = Save("MDP", R"([{"DP":"1"},{"DP":"2"}])", "ID:broker-1");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::kDuplicate);
    EXPECT_EQ(out, "");  // an expected outcome: no statement log line
  }
  ASSERT_TRUE(Save("MDP", R"([{"DP":"3"}])", "ID:broker-2"));
  ASSERT_TRUE(Save("MDP", R"([{"DP":"4"}])"));  // no id: stored as it comes
  ASSERT_TRUE(Save("MDP", R"([{"DP":"4"}])"));
  EXPECT_EQ(Sql("SELECT \"DP\" FROM \"MDP\" ORDER BY id"), (testing::Rows{{"1"}, {"2"}, {"3"}, {"4"}, {"4"}}));
  // One entry per message, not per row: broker-1 stored two rows. The messages without an id have
  // no entry.
  EXPECT_EQ(Sql("SELECT message_id, flow FROM voltarine_ingested ORDER BY message_id"),
            (testing::Rows{{"ID:broker-1", "MDP"}, {"ID:broker-2", "MDP"}}));
}

TEST_F(SaveTest, FailuresCarryWhetherTheMessageOrTheDatabaseIsAtFault) {
  // A value the table refuses is the message's fault; a missing table is not.
  Sql("ALTER TABLE \"MDP\" ADD CONSTRAINT dp_small CHECK (\"DP\" < 100)");
  // 1e400 is far above the check's bound of 100.
  auto overflow = Save("MDP", R"([{"DP":"1e400"}])", "m1");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), ErrorKind::kMessageContent) << overflow.error().text();
  // Had m1 stayed in the ledger, a later delivery of it would be taken for a duplicate although
  // nothing was stored.
  EXPECT_EQ(Sql("SELECT count(*) FROM voltarine_ingested"), (testing::Rows{{"0"}}));
  Sql("DROP TABLE \"MDP\"");
  auto missing = Save("MDP", R"([{"DP":"1"}])", "m2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kDatabaseUnavailable) << missing.error().text();
}

TEST_F(SaveTest, AQuarantinedMessageIsKeptAsReceivedOnce) {
  // The header value and the body contain NUL bytes, so their lengths, 4 and 13, are given
  // explicitly; a plain literal would stop at the NUL. bodyLength is deliberately not the size of
  // body, to show that it is stored as given.
  RejectedMessage rejected{.messageId = "ID:q1",
                           .flow = "FREQ",
                           .headers = {{"message-id", "ID:q1"}, {"x-bad", std::string("a\xff\0b", 4)}},
                           .body = std::string("<msg>\0\xfe</msg>", 13),
                           .bodyLength = 70000000,
                           .reason = "error parsing data: XML syntax error"};
  ASSERT_TRUE(QuarantineMessage(*db, rejected));
  auto again = QuarantineMessage(*db, rejected);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kDuplicate);
  // The headers are JSON text, so the byte ff and the NUL each come back as U+FFFD (EF BF BD). The
  // body is kept byte for byte: 00 and fe stand in the hex between the two tags. The expected
  // literal is split before "b" because b would otherwise be read as another hex digit of the
  // escape.
  EXPECT_EQ(Sql("SELECT message_id, flow, headers::text, encode(body, 'hex'), body_length, reason, "
                "received_at > now() - interval '1 minute' FROM voltarine_rejected"),
            (testing::Rows{{"ID:q1", "FREQ", "[[\"message-id\", \"ID:q1\"], [\"x-bad\", \"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"]]",
                            "3c6d73673e00fe3c2f6d73673e", "70000000", "error parsing data: XML syntax error", "t"}}));
  // Quarantining writes to the same ledger as storing, which is what makes the second call a
  // duplicate.
  EXPECT_EQ(Sql("SELECT message_id, flow FROM voltarine_ingested"), (testing::Rows{{"ID:q1", "FREQ"}}));
}

TEST_F(SaveTest, AnIdOfAnyLengthHasABoundedKeyAndIsStillStoredOnce) {
  const std::string longId = "ID:" + std::string(6005, 'x');  // past any index entry's limit
  // Both ids are 6008 bytes long and differ only in the last one, so a key that was merely cut
  // short would confuse them.
  const std::string otherLongId = "ID:" + std::string(6004, 'x') + "y";  // the same first characters
  ASSERT_TRUE(Save("MDP", R"([{"DP":"1"}])", longId));
  auto again = Save("MDP", R"([{"DP":"1"}])", longId);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kDuplicate);
  ASSERT_TRUE(Save("MDP", R"([{"DP":"2"}])", otherLongId));
  const std::string exact(512, 'e');  // at the bound: the id is its own key
  ASSERT_TRUE(Save("MDP", R"([{"DP":"3"}])", exact));
  // Only shortened ids have full_message_id set. Their key stays under 400 bytes, with the start
  // of the id readable and a hash at the end.
  EXPECT_EQ(Sql("SELECT octet_length(message_id) < 400, full_message_id = '" + longId + "' OR full_message_id = '" +
                otherLongId + "', message_id LIKE 'ID:xx%...sha256:%' FROM voltarine_ingested "
                "WHERE full_message_id IS NOT NULL ORDER BY stored_at"),
            (testing::Rows{{"t", "t", "t"}, {"t", "t", "t"}}));
  EXPECT_EQ(Sql("SELECT message_id = '" + exact + "', full_message_id IS NULL FROM voltarine_ingested "
                "WHERE full_message_id IS NULL"),
            (testing::Rows{{"t", "t"}}));
  RejectedMessage rejected{.messageId = longId + "q", .flow = "FREQ", .headers = {}, .body = "<x/>",
                           .bodyLength = 4, .reason = "error parsing data: test"};
  ASSERT_TRUE(QuarantineMessage(*db, rejected));
  // The four are the two long ids, the 512-byte one and the quarantined one, whose id is shortened
  // as well.
  EXPECT_EQ(Sql("SELECT count(*) FROM voltarine_ingested"), (testing::Rows{{"4"}}));
}

TEST_F(SaveTest, TheLedgerTellsWhenItsLastEntryWasWritten) {
  auto empty = LastStoredAt(*db);
  ASSERT_TRUE(empty) << empty.error().text();
  // Two layers: the query succeeded, and the optional inside it is empty because the ledger has no
  // entries.
  EXPECT_FALSE(*empty);
  ASSERT_TRUE(Save("MDP", R"([{"DP":"1"}])", "ID:first"));
  Sql("UPDATE voltarine_ingested SET stored_at = '2024-06-01T10:00:05Z'");
  ASSERT_TRUE(Save("MDP", R"([{"DP":"2"}])", "ID:second"));
  // The entry written second gets the earlier time, 09:00:00 against 10:00:05, so the answer must
  // be the latest stored_at and not the newest row.
  Sql("UPDATE voltarine_ingested SET stored_at = '2024-06-01T09:00:00Z' WHERE message_id = 'ID:second'");
  auto last = LastStoredAt(*db);
  ASSERT_TRUE(last) << last.error().text();
  ASSERT_TRUE(*last);
  EXPECT_EQ(**last, std::chrono::sys_days(std::chrono::year(2024) / 6 / 1) + std::chrono::hours(10) +
                        std::chrono::seconds(5));
}

TEST_F(SaveTest, TheLedgerKeepsTheDigestOfEachMessagesContent) {
  const std::string longId = "ID:" + std::string(6005, 'x');
  struct Case {
    std::string id;
    std::string digest;
  };
  const Case cases[] = {{"ID:d1", ContentKey("FREQ", "<a/>")}, {longId, ContentKey("FREQ", "<b/>")}, {"ID:d3", ""}};
  for (const Case& c : cases) {
    RejectedMessage rejected{.messageId = c.id, .flow = "FREQ", .headers = {}, .body = "<x/>",
                             .bodyLength = 4, .reason = "test", .contentDigest = c.digest};
    ASSERT_TRUE(QuarantineMessage(*db, rejected));
    // StoredDigest is given the message id itself, so for longId it has to derive the same
    // shortened key that storing used.
    EXPECT_EQ(StoredDigest(*db, c.id), c.digest) << c.id.substr(0, 10);
  }
  // An unknown id gives the same empty string as ID:d3, stored with an empty digest; a caller
  // cannot tell the two apart.
  EXPECT_EQ(StoredDigest(*db, "ID:never"), "");
  EXPECT_EQ(StoredDigest(*db, longId + "y"), "");  // the same first characters: another key
  // A ledger key of its own: the row keeps the message's id.
  RejectedMessage other{.messageId = "ID:d1", .flow = "FREQ", .headers = {}, .body = "<c/>", .bodyLength = 4,
                        .reason = "other content", .contentDigest = ContentKey("FREQ", "<c/>"),
                        .ledgerKey = "ID:d1 " + ContentKey("FREQ", "<c/>")};
  // ID:d1 is already in the ledger, yet this succeeds because ledgerKey is used in place of the
  // message id. The repeat below meets that same key and is a duplicate.
  ASSERT_TRUE(QuarantineMessage(*db, other));
  Status again = QuarantineMessage(*db, other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kDuplicate);
  EXPECT_EQ(Sql("SELECT message_id FROM voltarine_rejected WHERE reason = 'other content'"), (testing::Rows{{"ID:d1"}}));
  EXPECT_EQ(StoredDigest(*db, "ID:d1"), ContentKey("FREQ", "<a/>"));
}

TEST_F(SaveTest, ProgramLimitsTheValuesReachAreTheMessagesFault) {
  // An operator's index on a column: a value too big for an index entry.
  Sql("CREATE INDEX mdv_te ON \"MDV\" (\"TE\")");
  // Letters that do not compress: past an index entry's bound (SQLSTATE 54000).
  std::string letters;
  // A fixed seed gives the same letters on every run.
  std::uint32_t x = 12345;
  for (int i = 0; i < 9000; ++i) {
    // The unsigned product wraps modulo 2^32, which is well defined. The letter is taken from the
    // upper bits, since the low bits of such a generator repeat after a short cycle. The first
    // step gives 3554416254, shifted right by 16 it is 54236, and 54236 % 26 is 0: an 'a'.
    x = x * 1103515245u + 12345u;
    letters += static_cast<char>('a' + (x >> 16) % 26);
  }
  auto refused = Save("MDV", R"([{"TE":")" + letters + R"(","DV":"1"}])", "m-big");
  ASSERT_FALSE(refused);
  // The server reports a program limit, but it was the message's value that reached it, so the
  // same message would fail again.
  EXPECT_EQ(refused.error().kind(), ErrorKind::kMessageContent) << refused.error().text();
  EXPECT_NE(refused.error().text().find("SQLSTATE 54000"), std::string::npos) << refused.error().text();
  EXPECT_EQ(Sql("SELECT count(*) FROM voltarine_ingested"), (testing::Rows{{"0"}}));
}

}  // namespace
}  // namespace voltarine::loading
