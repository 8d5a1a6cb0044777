// Storing messages whose rows carry Elexon timestamps (the FREQ flow).
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "loading/db.h"
#include "loading/bmrs_decode.h"
#include "loading/rows_json_decoder.h"
#include "loading/bmrs_save.h"
#include "pg_fixture.h"

namespace voltarine::loading {
namespace {

// Timestamps are read in the machine's zone; these tests run in British time.
class BritishTime : public ::testing::Environment {
 public:
  // Runs once before the first test of the program, so the zone holds for its other tests too;
  // tzset makes the C library take up the changed TZ.
  void SetUp() override {
    setenv("TZ", "Europe/London", 1);
    tzset();
  }
};
// The initialiser registers the environment before main starts the tests. GoogleTest owns the
// object from then on, so nothing here may delete it.
const auto* const kBritishTime = ::testing::AddGlobalTestEnvironment(new BritishTime);

using FreqTest = testing::PgDbTest<true>;

// A GMT time is stored as London's clock shows it: in June 11:14:00 GMT becomes 12:14:00 BST, an
// hour ahead. Ordering by id gives the rows in the order of the message.
TEST_F(FreqTest, TwoRowsShareTheMessageColumnsAndGetTheirOwnIdsAndTimes) {
  ASSERT_TRUE(testing::SaveMessageToDb(*db, "FREQ", R"([
      {"SF":"49.980","TS":"2021-06-17 11:14:00:GMT","flow":"FREQ","messageId":"m-1",
       "pubTs":"2021-06-17 11:15:30:GMT","subject":"BMRA.SYSTEM.FREQ"},
      {"SF":"50.012","TS":"2021-06-17 11:14:15:GMT","flow":"FREQ","messageId":"m-1",
       "pubTs":"2021-06-17 11:15:30:GMT","subject":"BMRA.SYSTEM.FREQ"}])"));
  EXPECT_EQ(Sql("SELECT \"MessageType\", \"PubTs\", \"MessageId\", \"subject\", \"TS\", \"SF\"::text, "
                "\"CreatedAt\" = \"UpdatedAt\" FROM \"FREQ\" ORDER BY id"),
            (testing::Rows{{"FREQ", "2021-06-17 12:15:30 BST", "m-1", "BMRA.SYSTEM.FREQ",
                            "2021-06-17 12:14:00 BST", "49.98", "t"},
                           {"FREQ", "2021-06-17 12:15:30 BST", "m-1", "BMRA.SYSTEM.FREQ",
                            "2021-06-17 12:14:15 BST", "50.012", "t"}}));
  EXPECT_EQ(Sql("SELECT count(DISTINCT id) FROM \"FREQ\""), (testing::Rows{{"2"}}));
}

// A time without a zone suffix is accepted and taken as UTC. The null, the string "null" and the
// missing key all give the year 1 text, and a missing SF gives 0.
TEST_F(FreqTest, MissingAndNullTimestampsAreTheZeroTimeNeverNull) {
  ASSERT_TRUE(testing::SaveMessageToDb(*db, "FREQ", R"([{"SF":"50"},{"TS":null,"pubTs":"null"},
                                               {"TS":"2021-01-15 09:30:00"}])"));
  EXPECT_EQ(Sql("SELECT \"PubTs\", \"TS\", \"SF\"::text FROM \"FREQ\" ORDER BY id"),
            (testing::Rows{{"0001-01-01 00:00:00 UTC", "0001-01-01 00:00:00 UTC", "50"},
                           {"0001-01-01 00:00:00 UTC", "0001-01-01 00:00:00 UTC", "0"},
                           {"0001-01-01 00:00:00 UTC", "2021-01-15 09:30:00 UTC", "0"}}));
}

// The first row of each body is valid, so the count of 0 at the end shows that a bad second row
// keeps the good one out as well.
TEST_F(FreqTest, BadTimestampFailsTheWholeMessage) {
  for (const char* body : {R"([{"TS":"2021-06-17 11:14:00:GMT"},{"TS":""}])",
                           R"([{"TS":"2021-06-17 11:14:00:GMT"},{"TS":"2021-06-17"}])",
                           R"([{"TS":"2021-06-17 11:14:00:GMT"},{"TS":20210617}])",
                           R"([{"TS":"2021-06-17 11:14:00:GMT"},{"TS":{"a":1}}])"}) {
    EXPECT_FALSE(testing::SaveMessageToDb(*db, "FREQ", body)) << body;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM \"FREQ\""), (testing::Rows{{"0"}}));
}

TEST(DecodeTimestamps, TakeTheRawJsonValueQuotesIncluded) {
  setenv("TZ", "Europe/London", 1);
  tzset();
  const FlowRecord& freq = *FindFlow("FREQ");
  auto rows = DecodeRows(freq, R"([{"ts":"2021-01-15 14:30:00:GMT","PUBTS":"2021-06-15 14:30:00:UTC"}])");
  ASSERT_TRUE(rows) << rows.error().text();
  // Index 6 is field 7, as id has no value. London is on GMT in January, so the hour stays the
  // same.
  EXPECT_EQ((*rows)[0].values[6], "2021-01-15 14:30:00 GMT");   // TS
  // A UTC suffix is kept even in June, where a GMT one would have become BST an hour later.
  EXPECT_EQ((*rows)[0].values[3], "2021-06-15 14:30:00 UTC");   // PubTs
  EXPECT_FALSE(DecodeRows(freq, R"([{"TS":true}])"));
  // The zone suffix is case-sensitive, although the keys are not.
  EXPECT_FALSE(DecodeRows(freq, R"([{"TS":"2021-06-15 14:30:00:gmt"}])"));
}

}  // namespace
}  // namespace voltarine::loading
