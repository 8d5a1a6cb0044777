// A fresh PostgreSQL database per test, on the local test server.
//
// SetUp creates a database with a unique name (tests run in parallel) and
// fills config with its coordinates; TearDown drops it. Sql runs a statement
// on it through plain libpq, outside the handle under test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "loading/db.h"
#include "loading/rows_json_decoder.h"
#include "loading/bmrs_save.h"
#include "loading/schema.h"

namespace voltarine::loading::testing {

using Rows = std::vector<std::vector<std::string>>;

// Runs sql on the database of config; fails the test on an error.
Rows Sql(const Config& config, const std::string& sql);

// Decodes and stores one message's rows JSON, as the program does on its two
// threads.
inline Status SaveMessageToDb(Db& db, std::string_view type, std::string_view body,
                              std::string_view messageId = {}) {
  auto decoded = DecodeMessage(type, body);
  if (!decoded) return Fail(decoded.error());
  return SaveDecodedMessage(db, *decoded, messageId);
}

// A name nobody else uses: prefix, process id, random digits.
std::string UniqueName(const std::string& prefix);

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Rows Sql(const std::string& sql) { return testing::Sql(config, sql); }

  Config admin;   // the server's maintenance database
  Config config;  // this test's own database
};

// A PgTest with the handle under test opened on the test's database, and the
// flow tables created first when kCreateTables is true.
template <bool kCreateTables>
class PgDbTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opened = ConnectToDb(config);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    if constexpr (kCreateTables) {
      ASSERT_TRUE(CreateAllRawTables(*db));
    }
  }
  void TearDown() override {
    db.reset();
    PgTest::TearDown();
  }
  std::shared_ptr<Db> db;
};

}  // namespace voltarine::loading::testing
