// The database handle against the local PostgreSQL server: connecting,
// refusing, the statement log, prepared-statement reuse, the pool and
// transactions sent as one pipeline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loading/db.h"
#include "pg_fixture.h"
#include "support/wait.h"

namespace voltarine::loading {
namespace {

using testing::PgTest;
using testing::PgDbTest;

// Put before errors raised while opening the handle. Tests look for it to tell such an error from
// one that the first query brings back.
constexpr std::string_view kFailedToConnect = "failed to connect to db error: ";

// The password mixes blanks, both kinds of quote, an equals sign and backslashes, each of which
// could end or alter a value in a connection string. Login works only if all of them reach the
// server unchanged.
TEST_F(PgTest, PasswordWithBlanksQuotesAndEqualsSignConnects) {
  const std::string role = testing::UniqueName("voltarine_role");
  const std::string password = R"(a b'c"d=e\f g==)";
  std::string literal;  // the password as an SQL string literal
  for (char c : password) {
    // Doubling the single quote is enough: b'c becomes b''c, and with PostgreSQL's standard
    // strings a backslash in a plain literal stands for itself.
    if (c == '\'') literal += '\'';
    literal += c;
  }
  Sql("CREATE ROLE \"" + role + "\" LOGIN PASSWORD '" + literal + "'");
  // Roles belong to the whole server, so dropping the test database would not remove this one. The
  // destructor also runs when an ASSERT returns early, and it uses the fixture's own login, not
  // the new role's.
  struct DropRole {
    Config admin;
    std::string role;
    ~DropRole() { testing::Sql(admin, "DROP ROLE IF EXISTS \"" + role + "\""); }
  } dropRole{config, role};
  Config c = config;
  c.DbUser = role;
  c.DbPassword = password;
  auto db = ConnectToDb(c);
  EXPECT_TRUE(db) << db.error().text();
  if (db) {
    // current_user shows that the login really was the new role and not the fixture's user. The
    // second column pins the time zone every such session is expected to run in.
    auto who = (*db)->Exec("SELECT current_user, current_setting('TimeZone')");
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ(who->rows.at(0).at(0), role);
    EXPECT_EQ(who->rows.at(0).at(1), "Europe/London");
  }
  db = Fail("closed");  // closes the pool before the role goes
}

TEST_F(PgTest, WrongPasswordFailsAtTheLivenessQueryAndIsLogged) {
  Config c = config;
  // The marker s3cr3t is searched for instead of the whole password, so a partly quoted or cut
  // password would be noticed too.
  c.DbPassword = "not-the-password-s3cr3t";
  ::testing::internal::CaptureStdout();
  auto db = ConnectToDb(c);
  // Capturing ends before the first ASSERT. An early return with the capture still open would
  // upset the next test that starts one, as googletest allows one stdout capture at a time.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(db);
  const std::string& text = db.error().text();
  // The prefix must be absent: opening went through, and the refusal came with SELECT NOW(), which
  // is why that statement is expected in the log below.
  EXPECT_EQ(text.find(kFailedToConnect), std::string::npos) << text;
  EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
  // A refusal no restart mends, its SQLSTATE told as a statement's is.
  EXPECT_EQ(db.error().kind(), ErrorKind::kConfiguration) << text;
  EXPECT_NE(text.find("(SQLSTATE 28P01)"), std::string::npos) << text;
  // LOCATION: belongs to libpq's verbose error form. The code is wanted in the text, the server's
  // source position is not.
  EXPECT_EQ(text.find("LOCATION:"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(out.find("SELECT NOW()"), std::string::npos) << out;
  EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
}

TEST_F(PgTest, MissingDatabaseFailsAtTheLivenessQuery) {
  Config c = config;
  // Built from the test's unique database name, so no database of this name is to be expected on
  // the server.
  c.DbName = config.DbName + "_missing";
  auto db = ConnectToDb(c);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().text().find("does not exist"), std::string::npos) << db.error().text();
  EXPECT_EQ(db.error().text().find(kFailedToConnect), std::string::npos);
  EXPECT_EQ(db.error().kind(), ErrorKind::kConfiguration) << db.error().text();
  EXPECT_NE(db.error().text().find("(SQLSTATE 3D000)"), std::string::npos) << db.error().text();
}

TEST(ConnectToDb, PortOutOfRangeIsRefusedAtOpeningWithoutShowingThePassword) {
  // Valid ports are 1 to 65535, so 0 and 65536 lie just outside. The largest 64-bit value catches
  // a check made after narrowing: cut to 16 bits it would become 65535 and look valid.
  for (std::uint64_t port : {std::uint64_t{0}, std::uint64_t{65536}, std::uint64_t{18446744073709551615ull}}) {
    Config c;
    c.DbHost = "127.0.0.1";
    c.DbUser = "u";
    c.DbPassword = "pw-s3cr3t 'x'";
    c.DbName = "d";
    c.DbPort = port;
    ::testing::internal::CaptureStdout();
    auto db = ConnectToDb(c);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(db) << port;
    const std::string& text = db.error().text();
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // the prefix.
    EXPECT_EQ(text.rfind(kFailedToConnect, 0), 0u) << text;
    EXPECT_NE(text.find("port"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(out, "") << "nothing is executed before opening succeeds";
  }
}

// Three statements share one capture: one that fails, one that is slow and one that is neither.
// The log must name the first two and stay silent about the third.
TEST_F(PgTest, FailedStatementIsLoggedWithItsTextAndError) {
  auto db = ConnectToDb(config);
  ASSERT_TRUE(db) << db.error().text();
  ::testing::internal::CaptureStdout();
  auto r = (*db)->Exec("SELECT * FROM \"NoSuchTable\"");
  auto slow = (*db)->Exec("SELECT pg_sleep(0.25)");
  const auto start = std::chrono::steady_clock::now();
  auto quick = (*db)->Exec("SELECT 'quick'");
  // On a busy machine even the trivial statement may take long and be logged rightly, so its
  // absence from the log is checked only when it finished within 150 ms.
  const bool wasQuick = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("relation \"NoSuchTable\" does not exist"), std::string::npos);
  EXPECT_NE(out.find("SQL error: " + r.error().text()), std::string::npos) << out;
  EXPECT_NE(out.find("SELECT * FROM \"NoSuchTable\""), std::string::npos) << out;
  EXPECT_NE(out.find("SLOW SQL"), std::string::npos) << out;
  EXPECT_NE(out.find("SELECT pg_sleep(0.25)"), std::string::npos) << out;
  ASSERT_TRUE(quick);
  if (wasQuick) {
    EXPECT_EQ(out.find("SELECT 'quick'"), std::string::npos) << out;
  }
}

TEST_F(PgTest, AFailedLongStatementIsNamedOnOneLineNotDumped) {
  auto db = ConnectToDb(config);
  ASSERT_TRUE(db) << db.error().text();
  std::string columns, values;
  for (int i = 0; i < 40; ++i) {
    columns += fmt::format("{}\"column_{}\"", i ? ", " : "", i);
    values += fmt::format("{}${}", i ? ", " : "", i + 1);
  }
  // The line breaks and the two long lists are deliberate: the log is expected to fold each break
  // with its indent into one blank and each list into (...).
  const std::string sql = fmt::format("INSERT INTO \"NoSuchTable\"\n  ({})\n  VALUES ({})", columns, values);
  // Guards the premise that the statement is long. The quoted column names with their separators
  // alone make 508 characters.
  ASSERT_GT(sql.size(), 400u);
  ::testing::internal::CaptureStdout();
  auto r = (*db)->Exec(sql);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // One line break means one log record. A break left in from the statement, or an error spread
  // over several lines, would raise the count.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(" ERROR SQL error: " + r.error().text()), std::string::npos) << out;
  EXPECT_NE(out.find("statement \"INSERT INTO \"NoSuchTable\" (...) VALUES (...)\""), std::string::npos) << out;
  // This also matches column_10 to column_19, so it would catch a list that was merely shortened.
  EXPECT_EQ(out.find("column_1"), std::string::npos) << out;
  // A statement that is long without lists is cut.
  const std::string wide = "SELECT " + std::string(300, 'x') + " FROM \"NoSuchTable\"";
  ::testing::internal::CaptureStdout();
  auto cut = (*db)->Exec(wide);
  const std::string cutOut = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(cut);
  // The seven characters of "SELECT " and 70 of the x's make 77, and the three dots bring the
  // shown text to 80.
  EXPECT_NE(cutOut.find("statement \"SELECT " + std::string(70, 'x') + "...\""), std::string::npos) << cutOut;
  // The run of 300 x's alone would break this limit, so the full statement cannot appear anywhere
  // else in the record.
  EXPECT_LT(cutOut.size(), 250u) << cutOut;
}

TEST_F(PgTest, EachTextIsPreparedOncePerConnectionAndParametersStayValues) {
  auto db = ConnectToDb(config);
  ASSERT_TRUE(db) << db.error().text();
  // One session is held for the whole test because pg_prepared_statements lists only the current
  // connection's statements. Going through the pool could ask a connection that never prepared the
  // text.
  auto session = (*db)->Acquire();
  ASSERT_TRUE(session);
  // Pasted into the SQL this would end a literal and start a new statement. Sent as a parameter it
  // must come back unchanged.
  const std::string hostile[] = {"'); DROP TABLE x; --"};
  for (int i = 0; i < 3; ++i) {
    auto r = session->Exec("SELECT $1::text", hostile);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rows.at(0).at(0), hostile[0]);
  }
  // The exact comparison leaves out this query's own text, so three executions of the tested text
  // must show as a single row.
  auto prepared = session->Exec("SELECT name, statement FROM pg_prepared_statements WHERE statement = 'SELECT $1::text'");
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->rows.size(), 1u);
  EXPECT_EQ(prepared->rows[0][0], (*db)->StatementName("SELECT $1::text"));
}

TEST_F(PgTest, PoolServesSeveralThreadsAtOnce) {
  auto db = ConnectToDb(config);
  ASSERT_TRUE(db) << db.error().text();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value since the loop changes it while the threads run. Each request has its
    // own number, so an answer given to the wrong thread is not counted: thread 2 at step 7 sends
    // 2007 and accepts only 2008.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string p[] = {std::to_string(t * 1000 + i)};
        auto r = (*db)->Exec("SELECT $1::bigint + 1", p);
        if (r && r->rows.at(0).at(0) == std::to_string(t * 1000 + i + 1)) ++ok;
      }
    });
  }
  // Joining comes before the count is read, and before db and ok, which the threads use by
  // reference, go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
}

// A pipelined transaction on a handle whose pool holds one connection.
class PipelineTest : public PgDbTest<false> {
 protected:
  void SetUp() override {
    PgDbTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("CREATE TABLE t (v int)");
    Sql("CREATE SEQUENCE s");
  }
  // Runs one transaction and keeps what it logged in out, replacing the text of the previous run,
  // so tests can inspect the log or print it when a check fails.
  Status Run(std::span<const Statement> statements) {
    ::testing::internal::CaptureStdout();
    Status s = db->ExecTransaction(statements);
    out = ::testing::internal::GetCapturedStdout();
    return s;
  }
  // Names the server process behind the pooled connection. The same number before and after a
  // pipeline shows that the connection was kept and not replaced.
  std::string BackendPid() {
    auto r = db->Exec("SELECT pg_backend_pid()");
    return r ? r->rows.at(0).at(0) : "none";
  }
  // A new sequence already has last_value 1 while is_called is false, so that state is reported as
  // 0. After the first nextval it gives 1, after the second 2.
  std::string SequenceCalls() { return Sql("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM s")[0][0]; }

  std::string out;
};

// The parameter has no cast, so the server takes its type from the integer column, and a value
// such as x fails when the statement is executed.
constexpr std::string_view kInsert = "INSERT INTO t VALUES ($1)";
constexpr std::string_view kCount = "SELECT nextval('s')";

TEST_F(PipelineTest, FirstFailureStopsTheRestRollsBackAndLeavesTheConnectionAtRest) {
  const std::string pid = BackendPid();
  // Both good values begin with 424242, so one search of the log finds either of them.
  const std::string one[] = {"4242421"}, bad[] = {"x"}, three[] = {"4242423"};
  // The first insert and the first nextval run, then x fails. The server skips what follows in the
  // pipeline, so the sequence stands at 1, not 2, and the rollback empties the table.
  const Statement statements[] = {{kInsert, one}, {kCount, {}}, {kInsert, bad}, {kCount, {}}, {kInsert, three}};
  auto done = Run(statements);
  ASSERT_FALSE(done);
  const std::string& text = done.error().text();
  EXPECT_NE(text.find("invalid input syntax for type integer: \"x\""), std::string::npos) << text;
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), (testing::Rows{{"0"}}));
  EXPECT_EQ(SequenceCalls(), "1") << "statements after the failing one are not executed";
  // The failing statement is logged with its text, never with the parameters.
  EXPECT_NE(out.find("SQL error: " + text), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kInsert)), std::string::npos) << out;
  EXPECT_NE(out.find("in a pipeline"), std::string::npos) << out;
  EXPECT_EQ(out.find("424242"), std::string::npos) << out;
  // The same connection went back to the pool out of pipeline mode and out of
  // the aborted transaction: it serves plain statements and the next pipeline.
  EXPECT_EQ(BackendPid(), pid);
  const Statement good[] = {{kInsert, one}, {kInsert, three}};
  ASSERT_TRUE(Run(good)) << out;
  EXPECT_EQ(Sql("SELECT v FROM t ORDER BY v"), (testing::Rows{{"4242421"}, {"4242423"}}));
  EXPECT_EQ(BackendPid(), pid);
  // Each text was prepared once on that connection, the failed pipeline's
  // preparation included.
  auto prepared = db->Exec(
      "SELECT count(*) FROM pg_prepared_statements "
      "WHERE statement IN ('BEGIN', 'COMMIT', 'INSERT INTO t VALUES ($1)', 'SELECT nextval(''s'')')");
  ASSERT_TRUE(prepared) << prepared.error().text();
  // One row for each of the four texts in the list. Preparing a text again under another name
  // would raise the count.
  EXPECT_EQ(prepared->rows, (testing::Rows{{"4"}}));
}

// Transactions sent together: each commits or fails on its own, in order;
// a failure leaves those before it committed and those after it are sent
// again, so that every one ends as if it had been sent alone.
TEST_F(PipelineTest, TransactionsSentTogetherEachEndAsIfSentAlone) {
  // This constraint is checked at once, so a repeated value fails at its insert and the nextval
  // behind it is not reached.
  Sql("ALTER TABLE t ADD CONSTRAINT one_v UNIQUE (v)");
  const std::string pid = BackendPid();
  // In order: 1 and 2 are new, x is no integer, 1 is a repeat, 5 is new but gets a repeated 2
  // added below, and 6 is new. So indexes 0, 1 and 5 succeed.
  const std::string v[][1] = {{"1"}, {"2"}, {"x"}, {"1"}, {"5"}, {"6"}};
  std::vector<std::vector<Statement>> statements;
  for (const auto& value : v) statements.push_back({{kInsert, value}, {kCount, {}}});
  statements[4].push_back({"INSERT INTO t VALUES ($1)", v[1], /*expectConflict=*/true});  // 2 again
  // The spans view the inner vectors with their present size. Adding a statement after this point
  // would be missed, or would leave a span pointing at freed memory.
  std::vector<std::span<const Statement>> transactions(statements.begin(), statements.end());

  ::testing::internal::CaptureStdout();
  std::vector<Status> done = db->ExecTransactions(transactions);
  out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(done.size(), transactions.size());
  EXPECT_TRUE(done[0] && done[1] && done[5]) << out;
  ASSERT_FALSE(done[2]);
  EXPECT_EQ(done[2].error().kind(), ErrorKind::kMessageContent);
  EXPECT_NE(done[2].error().text().find("invalid input syntax for type integer"), std::string::npos);
  ASSERT_FALSE(done[3]);
  EXPECT_EQ(done[3].error().kind(), ErrorKind::kMessageContent) << done[3].error().text();  // 1 is taken
  ASSERT_FALSE(done[4]);
  // Both this and the previous failure break the same constraint. Only this one was flagged with
  // expectConflict, which is what turns the kind from message content into duplicate.
  EXPECT_EQ(done[4].error().kind(), ErrorKind::kDuplicate) << done[4].error().text();
  // 5 is missing although its own insert worked: the duplicate 2 in the same transaction rolled it
  // back.
  EXPECT_EQ(Sql("SELECT v FROM t ORDER BY v"), (testing::Rows{{"1"}, {"2"}, {"6"}}));
  // A sequence call is not undone by a rollback: those that reached it (1, 2,
  // 5 before its duplicate, 6) called it once each, none was run twice.
  EXPECT_EQ(SequenceCalls(), "4");
  EXPECT_EQ(BackendPid(), pid) << "the connection went back to the pool at rest";
}

TEST_F(PipelineTest, TransactionsSentTogetherAllFailWithTheDatabase) {
  const std::string one[] = {"1"};
  const Statement first[] = {{kInsert, one}};
  // The backend ends itself after the insert, before this transaction can commit. The one before
  // it is already committed, and the one behind it gets no answer.
  const Statement dying[] = {{kInsert, one}, {"SELECT pg_terminate_backend(pg_backend_pid())", {}}};
  const Statement last[] = {{kInsert, one}};
  const std::span<const Statement> transactions[] = {first, dying, last};
  ::testing::internal::CaptureStdout();
  std::vector<Status> done = db->ExecTransactions(transactions);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_TRUE(done[0]) << done[0].error().text();
  for (int i : {1, 2}) {
    ASSERT_FALSE(done[i]);
    EXPECT_EQ(done[i].error().kind(), ErrorKind::kDatabaseUnavailable) << done[i].error().text();
  }
  // Only the first transaction's row is there. A second would mean that the last one was sent
  // again on a new connection although it was reported as failed.
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), (testing::Rows{{"1"}}));
}

TEST_F(PipelineTest, FailingPreparationIsTheErrorAndNothingRuns) {
  const std::string one[] = {"1"};
  // Preparing the second statement needs its table to exist, so the error arises at preparation.
  // The valid insert before it must leave no row either.
  const Statement statements[] = {{kInsert, one}, {"INSERT INTO missing VALUES ($1)", one}};
  auto done = Run(statements);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("relation \"missing\" does not exist"), std::string::npos) << done.error().text();
  EXPECT_NE(out.find("INSERT INTO missing VALUES ($1)"), std::string::npos) << out;
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), (testing::Rows{{"0"}}));
  // Only the first, valid statement is sent this time, to show that the handle still works after
  // the failed preparation.
  ASSERT_TRUE(Run(std::span<const Statement>(statements, 1))) << out;
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), (testing::Rows{{"1"}}));
}

TEST_F(PipelineTest, SlowPipelineIsLoggedAsAWholeWithoutParameters) {
  const std::string hidden[] = {"hidden-value-77"};
  const Statement statements[] = {{"SELECT pg_sleep(0.25)", {}}, {"SELECT $1::text", hidden}};
  ASSERT_TRUE(Run(statements)) << out;
  EXPECT_NE(out.find("SLOW SQL"), std::string::npos) << out;
  // The count includes the BEGIN and COMMIT put around the two statements given.
  EXPECT_NE(out.find("pipeline of 4 statements"), std::string::npos) << out;
  EXPECT_NE(out.find("BEGIN; SELECT pg_sleep(0.25); SELECT $1::text; COMMIT"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden-value-77"), std::string::npos) << out;
}

TEST_F(PipelineTest, ConnectionLostInsideThePipelineFailsWithoutRetryAndKeepsNothing) {
  const std::string one[] = {"1"};
  // The connection ends before COMMIT is reached, so the server discards the first insert and the
  // last one has nowhere to run.
  const Statement statements[] = {{kInsert, one}, {"SELECT pg_terminate_backend(pg_backend_pid())", {}}, {kInsert, one}};
  auto done = Run(statements);
  ASSERT_FALSE(done);
  // Sql opens its own connection, so the lost one does not matter here.
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), (testing::Rows{{"0"}}));
  // The broken connection was dropped; the next transaction gets a fresh one.
  const Statement again[] = {{kInsert, one}};
  ASSERT_TRUE(Run(again)) << out;
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), (testing::Rows{{"1"}}));
}

TEST_F(PipelineTest, DeferredConstraintFailingAtCommitIsAFailure) {
  // A deferred constraint lets both inserts of 1 succeed and is checked at COMMIT. The failure
  // therefore shows only if COMMIT's own result is examined, and the log must name COMMIT as the
  // failing statement.
  Sql("ALTER TABLE t ADD CONSTRAINT one_v UNIQUE (v) DEFERRABLE INITIALLY DEFERRED");
  const std::string one[] = {"1"};
  const Statement statements[] = {{kInsert, one}, {kInsert, one}};
  auto done = Run(statements);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("one_v"), std::string::npos) << done.error().text();
  EXPECT_NE(out.find("SQL error: " + done.error().text()), std::string::npos) << out;
  EXPECT_NE(out.find("COMMIT"), std::string::npos) << out;
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), (testing::Rows{{"0"}}));
  // The same value goes in when inserted once, as the failed transaction left no row behind.
  EXPECT_TRUE(Run(std::span<const Statement>(statements, 1))) << out;
}

TEST_F(PipelineTest, FlaggedParametersAreSentAsNull) {
  Sql("CREATE TABLE n (a text, b int)");
  const std::string params[] = {"", "7", "not sent", "8"};
  // Flags match params by position, and each statement takes two of both. The first sends NULL and
  // 7, the second NULL and 8 with "not sent" ignored. The third has no flags, so its empty string
  // stays an empty string.
  const std::uint8_t nulls[] = {1, 0, 1, 0};
  const std::string plain[] = {"", "9"};
  constexpr std::string_view insert = "INSERT INTO n VALUES ($1, $2::int)";
  const Statement statements[] = {{.sql = insert, .params = std::span(params, 2), .nulls = std::span(nulls, 2)},
                                  {.sql = insert, .params = std::span(params + 2, 2), .nulls = std::span(nulls + 2, 2)},
                                  {.sql = insert, .params = plain}};
  ASSERT_TRUE(Run(statements)) << out;
  EXPECT_EQ(Sql("SELECT a IS NULL, coalesce(a, 'null'), b FROM n ORDER BY b"),
            (testing::Rows{{"t", "null", "7"}, {"t", "null", "8"}, {"f", "", "9"}}));
}

TEST_F(PipelineTest, StatementsAfterAOneOffMayUseWhatItCreated) {
  const std::string one[] = {"5"};
  constexpr std::string_view create = "CREATE TABLE made_here (v int)";
  constexpr std::string_view insert = "INSERT INTO made_here VALUES ($1::int)";
  // The insert cannot be prepared ahead of the whole pipeline, because its table exists only once
  // the one-off statement has run.
  const Statement statements[] = {{kInsert, one}, {.sql = create, .params = {}, .oneOff = true}, {insert, one}};
  ASSERT_TRUE(Run(statements)) << out;
  EXPECT_EQ(Sql("SELECT v FROM made_here"), (testing::Rows{{"5"}}));
  // The one-off text was not prepared; the statement after it was, and is
  // reused by the next pipeline.
  auto prepared = db->Exec(
      "SELECT statement FROM pg_prepared_statements WHERE statement LIKE '%made_here%' AND statement NOT LIKE 'SELECT%'");
  ASSERT_TRUE(prepared) << prepared.error().text();
  // The query excludes texts starting with SELECT because it contains made_here itself and would
  // otherwise find its own entry.
  EXPECT_EQ(prepared->rows, (testing::Rows{{std::string(insert)}}));
  const Statement again[] = {{insert, one}};
  ASSERT_TRUE(Run(again)) << out;
  EXPECT_EQ(Sql("SELECT count(*) FROM made_here"), (testing::Rows{{"2"}}));
}

TEST_F(PipelineTest, FailureAfterAOneOffRollsItBackAndNamesTheStatement) {
  const std::string bad[] = {"x"};
  constexpr std::string_view create = "CREATE TABLE rolled_back (v int)";
  constexpr std::string_view insert = "INSERT INTO rolled_back VALUES ($1::int)";
  const Statement statements[] = {{.sql = create, .params = {}, .oneOff = true}, {insert, bad}};
  auto done = Run(statements);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::kMessageContent);
  // BEGIN is statement 1, the CREATE is 2, the failing insert is 3 and COMMIT is 4.
  EXPECT_NE(out.find("statement 3 of 4 in a pipeline"), std::string::npos) << out;
  // PostgreSQL rolls back table creation like any other change, so the catalogue must hold no
  // trace of the table.
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_class WHERE relname = 'rolled_back'"), (testing::Rows{{"0"}}));
  // The statement prepared inside the failed transaction outlives it, and
  // serves once the table exists.
  Sql("CREATE TABLE rolled_back (v int)");
  const std::string one[] = {"1"};
  const Statement again[] = {{insert, one}};
  ASSERT_TRUE(Run(again)) << out;
  EXPECT_EQ(Sql("SELECT v FROM rolled_back"), (testing::Rows{{"1"}}));
}

// SHOW gives a timeout in the largest unit that fits, hence 1min and 2min. With the lock limit the
// shorter one, a blocked statement ends with a lock error before the general limit is reached.
TEST_F(PipelineTest, EveryConnectionCarriesTheServersTimeouts) {
  auto lock = db->Exec("SHOW lock_timeout");
  auto statement = db->Exec("SHOW statement_timeout");
  ASSERT_TRUE(lock && statement);
  EXPECT_EQ(lock->rows.at(0).at(0), "1min");
  EXPECT_EQ(statement->rows.at(0).at(0), "2min");
}

TEST_F(PipelineTest, AWaitPastAFewSecondsIsSaidOnceAndWhenTheAnswerComes) {
  // Another session holds the table: the transaction waits for its lock.
  auto holder = db->Acquire();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec("BEGIN"));
  // This mode conflicts with every other table lock, so the insert below cannot proceed until the
  // holder commits.
  ASSERT_TRUE(holder->Exec("LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));
  ::testing::internal::CaptureStderr();
  const std::string values[] = {"1"};
  const Statement insert[] = {{.sql = kInsert, .params = values}};
  // The call blocks, so it runs on its own thread. The lambda uses insert by reference, which
  // holds because the future is declared later and its destructor waits for the thread.
  auto waiting = std::async(std::launch::async, [&] { return db->ExecTransaction(insert); });
  (void)voltarine::testing::WaitUntil([&] { return db->Unanswered().count() != 0; }, std::chrono::seconds(30));
  // The result of the wait above is ignored because this check fails anyway if the time ran out at
  // zero. The 30 s allowed stay below the 1 min lock timeout, so the insert is still waiting when
  // the lock is released.
  EXPECT_GE(db->Unanswered(), Db::kUnansweredAfter);
  // The lock must be released before get(), or get() would block until the insert hit its lock
  // timeout.
  ASSERT_TRUE(holder->Exec("COMMIT"));
  EXPECT_TRUE(waiting.get());
  // These notices go to stderr, while the statement log of the other tests is read from stdout.
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(db->Unanswered().count(), 0);
  EXPECT_NE(said.find("the database has not answered for 5 s (a transaction); still waiting"), std::string::npos)
      << said;
  EXPECT_NE(said.find("the database answered after"), std::string::npos) << said;
  EXPECT_EQ(Sql("SELECT count(*) FROM t")[0][0], "1");
}

}  // namespace
}  // namespace voltarine::loading
