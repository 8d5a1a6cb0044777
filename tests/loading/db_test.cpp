// The database handle against the local PostgreSQL server: connecting,
// refusing, the statement log, prepared-statement reuse and the pool.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "loading/db.h"
#include "pg_fixture.h"

namespace voltarine::loading {
namespace {

using testing::PgTest;

constexpr std::string_view kFailedToConnect = "failed to connect to db error: ";

TEST_F(PgTest, PasswordWithBlanksQuotesAndEqualsSignConnects) {
  const std::string role = testing::UniqueName("voltarine_role");
  const std::string password = R"(a b'c"d=e\f g==)";
  std::string literal;  // the password as an SQL string literal
  for (char c : password) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  Sql("CREATE ROLE \"" + role + "\" LOGIN PASSWORD '" + literal + "'");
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
    auto who = (*db)->Exec("SELECT current_user, current_setting('TimeZone')");
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ(who->rows.at(0).at(0), role);
    EXPECT_EQ(who->rows.at(0).at(1), "Europe/London");
  }
  db = Fail("closed");  // closes the pool before the role goes
}

TEST_F(PgTest, WrongPasswordFailsAtTheLivenessQueryAndIsLogged) {
  Config c = config;
  c.DbPassword = "not-the-password-s3cr3t";
  ::testing::internal::CaptureStdout();
  auto db = ConnectToDb(c);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(db);
  const std::string& text = db.error().text();
  EXPECT_EQ(text.find(kFailedToConnect), std::string::npos) << text;
  EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(out.find("SELECT NOW()"), std::string::npos) << out;
  EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
}

TEST_F(PgTest, MissingDatabaseFailsAtTheLivenessQuery) {
  Config c = config;
  c.DbName = config.DbName + "_missing";
  auto db = ConnectToDb(c);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().text().find("does not exist"), std::string::npos) << db.error().text();
  EXPECT_EQ(db.error().text().find(kFailedToConnect), std::string::npos);
}

TEST(ConnectToDb, PortOutOfRangeIsRefusedAtOpeningWithoutShowingThePassword) {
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
    EXPECT_EQ(text.rfind(kFailedToConnect, 0), 0u) << text;
    EXPECT_NE(text.find("port"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(out, "") << "nothing is executed before opening succeeds";
  }
}

TEST_F(PgTest, FailedStatementIsLoggedWithItsTextAndError) {
  auto db = ConnectToDb(config);
  ASSERT_TRUE(db) << db.error().text();
  ::testing::internal::CaptureStdout();
  auto r = (*db)->Exec("SELECT * FROM \"NoSuchTable\"");
  auto slow = (*db)->Exec("SELECT pg_sleep(0.25)");
  const auto start = std::chrono::steady_clock::now();
  auto quick = (*db)->Exec("SELECT 'quick'");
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

TEST_F(PgTest, EachTextIsPreparedOncePerConnectionAndParametersStayValues) {
  auto db = ConnectToDb(config);
  ASSERT_TRUE(db) << db.error().text();
  auto session = (*db)->Acquire();
  ASSERT_TRUE(session);
  const std::string hostile[] = {"'); DROP TABLE x; --"};
  for (int i = 0; i < 3; ++i) {
    auto r = session->Exec("SELECT $1::text", hostile);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rows.at(0).at(0), hostile[0]);
  }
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
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string p[] = {std::to_string(t * 1000 + i)};
        auto r = (*db)->Exec("SELECT $1::bigint + 1", p);
        if (r && r->rows.at(0).at(0) == std::to_string(t * 1000 + i + 1)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST_F(PgTest, TransactionLeftWithoutCommitIsRolledBack) {
  auto db = ConnectToDb(config);
  ASSERT_TRUE(db) << db.error().text();
  Sql("CREATE TABLE t (v int)");
  {
    auto tx = Transaction::Begin(**db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), (testing::Rows{{"0"}}));
  // The connection went back clean: a new transaction commits.
  auto tx = Transaction::Begin(**db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Sql("SELECT v FROM t"), (testing::Rows{{"2"}}));
}

TEST_F(PgTest, CommitTurnedIntoRollbackIsAFailure) {
  auto db = ConnectToDb(config);
  ASSERT_TRUE(db) << db.error().text();
  Sql("CREATE TABLE t (v int)");
  auto tx = Transaction::Begin(**db);
  ASSERT_TRUE(tx);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(tx->Exec("SELECT 1/0"));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(tx->Commit());
}

}  // namespace
}  // namespace voltarine::loading
