// The IRIS storage (DatasetStorage) under the loader, against the local
// PostgreSQL server: the messages waiting are stored together, each ending
// as it would alone, and a redelivery of them all stores nothing twice.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/pipeline.h"
#include "ingest/sinks.h"
#include "iris/iris_feed.h"
#include "loading/pg_fixture.h"

namespace voltarine::iris {
namespace {

using ingest::LoadOutcome;
using loading::testing::Rows;

class IrisStorageTest : public loading::testing::PgDbTest<false> {};

// A delivery of the IRIS queue, as the connection hands it over (not tied
// to a connection: settling it does nothing).
std::shared_ptr<ParsedMessage> Delivery(const std::string& id, const std::string& body) {
  auto message = std::make_shared<QueueMessage>();
  message->messageId = id;
  message->subject = "TOGETHER";
  message->sourceFile = "TOGETHER_" + id + ".json";
  message->body = body;
  message->bodyLength = body.size();
  message->enqueuedTime = std::chrono::system_clock::now();
  return std::make_shared<ParsedMessage>(PrepareIris(std::move(message)).message);
}

// Six messages waiting for the loader: the first makes the table, the third
// holds a record jsonb cannot hold (the poison), the fourth a new field.
TEST_F(IrisStorageTest, MessagesWaitingAreStoredTogetherAndEachEndsAsAlone) {
  std::unique_ptr<loading::DatasetTables> tables;
  Result<ingest::Storage> storage = DatasetStorage(db, nullptr, tables);
  ASSERT_TRUE(storage) << storage.error().text();
  ASSERT_TRUE(storage->saveMany) << "IRIS messages are stored one at a time";
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"a1", R"([{"v":1}])"},          {"a2", R"([{"v":2},{"v":3}])"}, {"p1", R"([{"v":4,"s":"x\u0000y"}])"},
      {"a3", R"([{"v":5,"w":"x"}])"}, {"a4", R"([{"v":6,"w":"y"}])"}, {"a5", R"([{"v":7}])"}};
  struct Pass {
    const char* name;
    std::vector<LoadOutcome> outcomes;
  };
  const Pass passes[] = {
      {"first delivery",
       {LoadOutcome::kStored, LoadOutcome::kStored, LoadOutcome::kQuarantined, LoadOutcome::kStored,
        LoadOutcome::kStored, LoadOutcome::kStored}},
      {"delivered again",
       {LoadOutcome::kAlreadyStored, LoadOutcome::kAlreadyStored, LoadOutcome::kAlreadyQuarantined,
        LoadOutcome::kAlreadyStored, LoadOutcome::kAlreadyStored, LoadOutcome::kAlreadyStored}},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    ingest::ParsedChannel channel(sent.size());
    for (const auto& [id, body] : sent) ASSERT_TRUE(channel.Send(Delivery(id, body)));
    channel.Close();
    ingest::Storage copy = *storage;
    ingest::LoaderSinks sinks = ingest::MakeSinks(std::move(copy), *db, nullptr, nullptr, {});
    sinks.out = nullptr;
    std::vector<LoadOutcome> outcomes;
    sinks.loaded = [&](LoadOutcome outcome) { outcomes.push_back(outcome); };
    Status ran = ingest::RunLoader(std::stop_token{}, channel, sinks);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(outcomes, pass.outcomes);
    // Every record of the good messages once, in order, each message in a
    // transaction of its own; the poison in the quarantine alone.
    EXPECT_EQ(Sql("SELECT message_id, v::text, coalesce(w, '-') FROM iris.together ORDER BY id"),
              (Rows{{"a1", "1", "-"},
                    {"a2", "2", "-"},
                    {"a2", "3", "-"},
                    {"a3", "5", "x"},
                    {"a4", "6", "y"},
                    {"a5", "7", "-"}}));
    EXPECT_EQ(Sql("SELECT count(DISTINCT xmin::text) FROM iris.together"), (Rows{{"5"}}));
    EXPECT_EQ(Sql("SELECT message_id FROM voltarine_rejected"), (Rows{{"p1"}}));
    EXPECT_EQ(Sql("SELECT message_id FROM voltarine_ingested ORDER BY message_id"),
              (Rows{{"a1"}, {"a2"}, {"a3"}, {"a4"}, {"a5"}, {"p1"}}));
  }
}

}  // namespace
}  // namespace voltarine::iris
