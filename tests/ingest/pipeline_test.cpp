// The receiver and the loader with the BMRS connection, the queue and the
// database replaced by small scripted stand-ins; the real ones are exercised
// by the end-to-end tests.
#include "ingest/pipeline.h"

#include "bmrs/bmrs_feed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "transform/rows_json.h"

namespace voltarine::ingest {
namespace {

using bmrs::BmrsArrivals;
using bmrs::PrepareParsed;
using bmrs::StompInbox;

using namespace std::chrono_literals;

// Records what the pipeline acknowledges.
struct Acks : bmrs::Acknowledger {
  std::mutex mu;
  std::vector<std::string> acked, nacked;
  Status Ack(std::string_view id) override {
    std::lock_guard lock(mu);
    acked.emplace_back(id);
    return Ok();
  }
  Status Nack(std::string_view id) override {
    std::lock_guard lock(mu);
    nacked.emplace_back(id);
    return Ok();
  }
};

// A scripted subscription: each pass is a list of messages; nullptr entries
// are not used, the end of a list ends that pass's delivery.
struct ScriptedFeed {
  std::shared_ptr<Acks> acks = std::make_shared<Acks>();
  std::mutex mu;
  std::deque<std::deque<std::shared_ptr<const bmrs::Message>>> passes;
  int reconnects = 0;
  std::vector<Status> reconnectResults;  // consumed in order; Ok when empty

  std::shared_ptr<const bmrs::Message> Body(std::string id, std::string body, std::string type = "FREQ") {
    auto m = std::make_shared<bmrs::Message>();
    m->headers = {{"ack", id}, {"message-id", id}, {"type", std::move(type)}};
    m->body = std::move(body);
    m->connection = acks;
    return m;
  }
  std::shared_ptr<const bmrs::Message> Lost(std::string text, ErrorKind kind = ErrorKind::kLostConnection) {
    auto m = std::make_shared<bmrs::Message>();
    m->error = Error(std::move(text), kind);
    return m;
  }
  std::shared_ptr<const bmrs::Message> Refused(std::string id, std::string why) {
    auto m = std::make_shared<bmrs::Message>();
    m->headers = {{"ack", id}, {"message-id", id}, {"type", "FREQ"}};
    m->body = "<kept part>";
    m->bodyLength = 5000000;
    m->refusal = Error(std::move(why), ErrorKind::kFrameRefused);
    m->connection = acks;
    return m;
  }

  StompInbox Inbox() {
    StompInbox feed;
    feed.next = [this](std::stop_token) -> std::shared_ptr<const bmrs::Message> {
      std::lock_guard lock(mu);
      if (passes.empty()) return nullptr;
      if (passes.front().empty()) {
        passes.pop_front();  // this pass's delivery ends here
        return nullptr;
      }
      auto m = passes.front().front();
      passes.front().pop_front();
      return m;
    };
    feed.parse = [](std::shared_ptr<const bmrs::Message> m) -> Result<transform::BmrsMessage> {
      if (m->body == "bad") return Fail("XML syntax error");
      transform::BmrsMessage parsed;
      parsed.RawMessage = m;
      parsed.MessageType = std::string(m->Header("type"));
      parsed.MessageID = std::string(m->Header("ack"));
      parsed.Body = {transform::Row{{"SF", transform::Value{std::string(m->body)}}}};
      return parsed;
    };
    return feed;
  }

  Intake Receive() {
    Intake s;
    s.next = BmrsArrivals(Inbox());
    s.reconnect = [this]() -> Status {
      std::lock_guard lock(mu);
      ++reconnects;
      if (reconnectResults.empty()) return Ok();
      Status r = reconnectResults.front();
      reconnectResults.erase(reconnectResults.begin());
      return r;
    };
    s.reconnectDelay = 1ms;
    return s;
  }
};

TEST(ReceiverTest, ReconnectionDelayBacksOffOnlyUpToTheSourcesLimit) {
  Intake bmrs;  // the defaults: always 3 s
  Intake iris;
  iris.maxReconnectDelay = 60s;
  const struct {
    int failedPasses;
    std::chrono::seconds bmrs, iris;
  } cases[] = {{0, 3s, 3s}, {1, 3s, 3s}, {2, 3s, 6s}, {3, 3s, 12s}, {5, 3s, 48s}, {6, 3s, 60s}, {9, 3s, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failedPasses);
    EXPECT_EQ(ReconnectDelay(bmrs, c.failedPasses), c.bmrs);
    EXPECT_EQ(ReconnectDelay(iris, c.failedPasses), c.iris);
  }
}

TEST(ReceiverTest, ABodyPastTheInFlightBudgetWaitsUntilAnEarlierMessageEnds) {
  ScriptedFeed script;
  script.passes = {{script.Body("m1", "49.98"), script.Body("m2", "50.01"), script.Body("m3", "50.02")}};
  ByteBudget budget(8);  // one five-byte body at a time
  StompInbox feed = script.Inbox();
  feed.budget = &budget;
  auto arrivals = BmrsArrivals(feed);
  Arrival first = arrivals({});
  ASSERT_TRUE(first.message);
  // m2's bytes wait for m1's: stopped meanwhile, it is not parsed, and stays
  // unacknowledged for the broker to give again.
  std::stop_source stop;
  stop.request_stop();
  Arrival waited = arrivals(stop.get_token());
  EXPECT_FALSE(waited.message);
  EXPECT_FALSE(waited.failure);
  first.message.reset();  // m1 ends: its bytes are given back
  Arrival third = arrivals({});
  ASSERT_TRUE(third.message);
  EXPECT_EQ(third.message->MessageID, "m3");
  EXPECT_TRUE(script.acks->acked.empty());
}

TEST(ReceiverTest, EleventhMessageWaitsUntilTheLoaderTakesOne) {
  ScriptedFeed script;
  std::deque<std::shared_ptr<const bmrs::Message>> pass;
  for (int i = 0; i < 11; ++i) pass.push_back(script.Body(std::to_string(i), "1"));
  script.passes.push_back(pass);
  Intake source = script.Receive();
  ParsedChannel channel(kParsedChannelCapacity);
  std::stop_source stop;
  std::thread receiver([&] { EXPECT_TRUE(RunReceiver(stop.get_token(), source, channel)); });
  // Ten buffered, the eleventh offered by the waiting receiver.
  EXPECT_TRUE(testing::WaitUntil([&] { return channel.size() == 11u; }));
  auto first = channel.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->MessageID, "0");
  // The receiver is still waiting with its eleventh, not taking a twelfth.
  EXPECT_TRUE(testing::WaitUntil([&] { return channel.size() == 10u; }));
  stop.request_stop();
  receiver.join();
}

TEST(ReceiverTest, UnreadableMessagesTravelOnRejectedAndTheReceiverGoesOn) {
  ScriptedFeed script;
  script.passes.push_back({script.Body("a", "1"), script.Body("b", "bad"),
                           script.Refused("c", "frame too large: more than 256 headers"), script.Body("d", "1")});
  Intake source = script.Receive();
  ParsedChannel channel(kParsedChannelCapacity);
  std::stop_source stop;
  // Once the script runs dry the receiver gives up: its result is not the point here.
  std::thread receiver([&] { (void)RunReceiver(stop.get_token(), source, channel); });
  std::vector<std::shared_ptr<ParsedMessage>> got;
  for (int i = 0; i < 4; ++i) {
    auto m = channel.Receive();
    ASSERT_TRUE(m);
    got.push_back(*m);
  }
  stop.request_stop();
  receiver.join();
  EXPECT_FALSE(got[0]->Rejection);
  ASSERT_TRUE(got[1]->Rejection);
  EXPECT_EQ(got[1]->Rejection->text(), "error parsing data: XML syntax error");
  EXPECT_EQ(got[1]->Rejection->kind(), ErrorKind::kMessageContent);
  EXPECT_EQ(got[1]->MessageID, "b");
  ASSERT_TRUE(got[2]->Rejection);
  EXPECT_EQ(got[2]->Rejection->text(), "error reading message: frame too large: more than 256 headers");
  EXPECT_EQ(got[2]->MessageType, "FREQ");
  EXPECT_FALSE(got[3]->Rejection);
  EXPECT_TRUE(script.acks->acked.empty());  // the loader acknowledges, once it has dealt with them
}

TEST(ReceiverTest, TenEmptyPassesEndTheReceiverWithAnErrorAndAMessageRestartsTheCount) {
  ScriptedFeed script;
  for (int i = 0; i < 9; ++i) script.passes.push_back({});
  script.passes.push_back({script.Body("x", "1")});  // resets the count
  for (int i = 0; i < 9; ++i) script.passes.push_back({});
  // The tenth empty pass in a row after the message: the script has run out,
  // and next() keeps reporting the end of delivery.
  Intake source = script.Receive();
  ParsedChannel channel(kParsedChannelCapacity);
  Status s = RunReceiver(std::stop_token{}, source, channel);
  ASSERT_FALSE(s);  // never a silent end
  EXPECT_EQ(s.error().text(), "gave up after failed reconnections");
  EXPECT_TRUE(script.passes.empty());
  EXPECT_EQ(channel.size(), 1u);
  EXPECT_TRUE(channel.closed());
  EXPECT_EQ(script.reconnects, 0);
}

TEST(ReceiverTest, AConnectionLostAgainAndAgainEndsTheReceiverWithItsCause) {
  ScriptedFeed script;
  for (int i = 0; i < kMaxFailedPasses; ++i) {
    script.passes.push_back({script.Lost("connection closed: malformed frame: invalid command")});
  }
  Intake source = script.Receive();
  ParsedChannel channel(kParsedChannelCapacity);
  Status s = RunReceiver(std::stop_token{}, source, channel);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "gave up after failed reconnections: connection closed: malformed frame: invalid command");
  EXPECT_GT(script.reconnects, 0);
}

TEST(ReceiverTest, LostConnectionReconnectsAndGoesOnWithTheNewSubscription) {
  ScriptedFeed script;
  script.passes.push_back({script.Body("a", "1"), script.Lost("connection closed")});
  script.passes.push_back({script.Body("b", "1"), script.Lost("read timeout", ErrorKind::kReadTimeout)});
  script.passes.push_back({script.Body("c", "1")});
  Intake source = script.Receive();
  ParsedChannel channel(kParsedChannelCapacity);
  EXPECT_FALSE(RunReceiver(std::stop_token{}, source, channel));  // the script runs dry at the end
  EXPECT_EQ(script.reconnects, 2);
  EXPECT_EQ(channel.size(), 3u);
}

TEST(ReceiverTest, FailedReconnectionsAreBoundedAndTheLastErrorIsReturned) {
  ScriptedFeed script;
  script.passes.push_back({script.Lost("Connection Closed by peer")});
  for (int i = 0; i < 20; ++i) script.reconnectResults.push_back(Fail("failed to connect to BMRS: refused " + std::to_string(i)));
  Intake source = script.Receive();
  ParsedChannel channel(kParsedChannelCapacity);
  Status s = RunReceiver(std::stop_token{}, source, channel);
  ASSERT_FALSE(s);
  EXPECT_EQ(script.reconnects, kMaxFailedPasses - 1);
  EXPECT_EQ(s.error().text(), "failed to connect to BMRS: refused " + std::to_string(kMaxFailedPasses - 2));
}

TEST(ReceiverTest, AFeedThatFinishesEndsTheReceiverCleanlyAfterItsLastMessage) {
  // A feed with an end (a range of files) hands over its messages, then
  // says it has finished: no reconnection, no error, the channel closed
  // behind the last message.
  ScriptedFeed script;
  script.passes.push_back({script.Body("a", "1"), script.Body("b", "2")});
  Intake intake = script.Receive();
  auto arrivals = intake.next;
  intake.next = [&arrivals, &script](std::stop_token stop) {
    Arrival arrival = arrivals(stop);
    if (!arrival.message && !arrival.failure && script.passes.empty()) arrival.finished = true;
    return arrival;
  };
  ParsedChannel channel(kParsedChannelCapacity);
  EXPECT_TRUE(RunReceiver(std::stop_token{}, intake, channel));
  EXPECT_EQ(script.reconnects, 0);
  EXPECT_EQ(channel.size(), 2u);
  EXPECT_TRUE(channel.closed());
}

TEST(ReceiverTest, OtherSubscriptionFailuresEndTheReceiverWithThatError) {
  ScriptedFeed script;
  script.passes.push_back({script.Lost("ERROR frame: access denied", ErrorKind::kUnspecified)});
  Intake source = script.Receive();
  ParsedChannel channel(kParsedChannelCapacity);
  Status s = RunReceiver(std::stop_token{}, source, channel);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "ERROR frame: access denied");
  EXPECT_EQ(script.reconnects, 0);
}

// "FREQ SF=<value> ..." for the decoded rows of a FREQ message.
std::string Describe(const loading::DecodedMessage& rows) {
  std::string out = rows.messageType;
  if (!rows.record) return out + " (not in the catalogue)";
  const auto& fields = rows.record->fields;
  for (const loading::DecodedRow& row : rows.rows) {
    for (std::size_t i = 1; i < fields.size(); ++i) {  // values leave out ID
      if (fields[i].name == "SF") out += " SF=" + row.values[i - 1];
    }
  }
  return out;
}

// Stand-ins for the queue and the database that record what they are asked
// and answer as told: the ledger and the queued-once rule as the real ones.
struct LoaderRun {
  std::vector<std::string> enqueued, saved, quarantined;
  std::set<std::string> ledger, queuedIds;
  std::map<std::string, std::string> digests;  // by ledger key, as the ledger keeps them
  Status enqueueResult = Ok(), saveResult = Ok(), quarantineResult = Ok();
  std::string out;

  LoaderSinks Sinks() {
    LoaderSinks sinks;
    sinks.enqueue = [this](std::string_view t, std::string_view p, std::string_view id) -> Status {
      if (!enqueueResult) return enqueueResult;
      if (!queuedIds.insert(std::string(id)).second) return Ok();
      enqueued.push_back(std::string(t) + " " + std::string(p));
      return Ok();
    };
    sinks.save = [this](StoredRows& stored, std::string_view id) -> Status {
      auto& rows = std::get<loading::DecodedMessage>(stored);
      if (!saveResult) return saveResult;
      if (ledger.contains(std::string(id))) return Fail(ErrorKind::kDuplicate, "already stored");
      ledger.insert(std::string(id));
      digests[std::string(id)] = rows.contentDigest;
      saved.push_back(Describe(rows));
      return Ok();
    };
    sinks.quarantine = [this](const loading::RejectedMessage& m) -> Status {
      if (!quarantineResult) return quarantineResult;
      const std::string key = m.ledgerKey.empty() ? m.messageId : m.ledgerKey;
      if (ledger.contains(key)) return Fail(ErrorKind::kDuplicate, "already stored");
      ledger.insert(key);
      digests[key] = m.contentDigest;
      quarantined.push_back(m.messageId + ": " + m.reason);
      return Ok();
    };
    sinks.storedDigest = [this](std::string_view id) -> Result<std::string> {
      auto it = digests.find(std::string(id));
      return it == digests.end() ? std::string() : it->second;
    };
    return sinks;
  }

  Status Run(ParsedChannel& channel) {
    LoaderSinks sinks = Sinks();
    return Run(channel, sinks);
  }

  Status Run(ParsedChannel& channel, LoaderSinks& sinks) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* mem = open_memstream(&buf, &len);
    sinks.out = mem;
    Status s = RunLoader(std::stop_token{}, channel, sinks);
    std::fclose(mem);
    out.assign(buf, len);
    std::free(buf);
    return s;
  }
};

// What the receiver hands over for a message with one row whose SF is
// `value`; `nesting` wraps that value in that many levels of lists.
std::shared_ptr<ParsedMessage> Parsed(ScriptedFeed& script, std::string id, std::size_t nesting = 0,
                                      std::string value = "49.98", std::string type = "FREQ") {
  auto m = script.Inbox().parse(script.Body(id, std::move(value), std::move(type)));
  EXPECT_TRUE(m);
  m->CreationTime = std::chrono::sys_seconds(std::chrono::seconds(1623924930));  // 2021-06-17 10:15:30 UTC
  for (std::size_t i = 0; i < nesting; ++i) {
    transform::Value inner = std::move(m->Body[0].own["SF"]);
    m->Body[0].own["SF"] = transform::Value{transform::List{std::move(inner)}};
  }
  return std::make_shared<ParsedMessage>(PrepareParsed(std::move(*m)));
}

constexpr std::string_view kSavedLine = "Message FREQ of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n";

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/London", 1);
    tzset();
  }
};

TEST_F(LoaderTest, QueuesStoresAcknowledgesAndPrintsEachMessageInOrder) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
  ASSERT_TRUE(channel.Send(Parsed(script, "m2", 0, "50.01")));
  channel.Close();
  LoaderRun run;
  EXPECT_TRUE(run.Run(channel));
  EXPECT_EQ(run.enqueued, (std::vector<std::string>{R"(FREQ [{"SF":"49.98"}])", R"(FREQ [{"SF":"50.01"}])"}));
  // The database gets the rows of exactly the queued payloads, decoded.
  EXPECT_EQ(run.saved, (std::vector<std::string>{"FREQ SF=49.98", "FREQ SF=50.01"}));
  EXPECT_EQ(script.acks->acked, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(run.out, std::string(kSavedLine) + std::string(kSavedLine));
}

TEST_F(LoaderTest, ARedeliveryIsAcknowledgedWithoutStoringOrQueueingItAgain) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
  channel.Close();
  LoaderRun run;
  EXPECT_TRUE(run.Run(channel));
  EXPECT_EQ(run.saved.size(), 1u);
  EXPECT_EQ(run.enqueued.size(), 1u);
  EXPECT_EQ(script.acks->acked, (std::vector<std::string>{"m1", "m1"}));
  EXPECT_EQ(run.out, std::string(kSavedLine) +
                         "Message FREQ of creation time: 2021-06-17 11:15:30 +0100 BST already stored\n");
}

TEST_F(LoaderTest, AnIdStoredWithOtherContentIsQuarantinedNotTakenForARedelivery) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
  ASSERT_TRUE(channel.Send(Parsed(script, "m1", 0, "50.01")));  // the same id, other content
  ASSERT_TRUE(channel.Send(Parsed(script, "m1", 0, "50.01")));  // ... delivered again
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));               // the first, delivered again
  channel.Close();
  LoaderRun run;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run.Run(channel));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.saved, (std::vector<std::string>{"FREQ SF=49.98"}));
  EXPECT_EQ(run.enqueued, (std::vector<std::string>{R"(FREQ [{"SF":"49.98"}])"}));
  ASSERT_EQ(run.quarantined.size(), 1u);
  EXPECT_TRUE(std::regex_match(run.quarantined[0],
                               std::regex("m1: message id already stored with other content "
                                          "\\(stored sha256:[0-9a-f]{64}, received sha256:[0-9a-f]{64}\\)")))
      << run.quarantined[0];
  EXPECT_NE(log.find("(message m1 quarantined)"), std::string::npos) << log;
  EXPECT_NE(log.find("(message m1 already quarantined)"), std::string::npos) << log;
  EXPECT_EQ(script.acks->acked, (std::vector<std::string>{"m1", "m1", "m1", "m1"}));
  EXPECT_EQ(run.out, std::string(kSavedLine) +
                         "Message FREQ of creation time: 2021-06-17 11:15:30 +0100 BST already stored\n");
}

// A feed that reads one content in several forms (an IRIS file string-wrapped
// from the queue, as its text from the archive) digests the content itself:
// the same content under another body is a redelivery; a ledger entry of an
// earlier release, the digest of the body as received, still is one; other
// content is still quarantined.
TEST_F(LoaderTest, TheFeedsDigestOfTheContentDecidesWhetherAStoredIdComesWithOtherContent) {
  const std::string earlier = loading::ContentKey("FREQ", "49.98");
  struct Case {
    const char* name;
    std::string storedDigest;  // the entry's digest when the ledger already holds m1; empty: stored first here
    std::string secondBody, secondDigest;
    bool quarantined;
  } cases[] = {
      {"the same content in another form", "", "50.01", "sha256:content", false},
      {"an entry of an earlier release", earlier, "49.98", "sha256:content", false},
      {"other content", "", "50.01", "sha256:other", true},
  };
  for (const Case& c : cases) {
    ScriptedFeed script;
    ParsedChannel channel(kParsedChannelCapacity);
    LoaderRun run;
    if (c.storedDigest.empty()) {
      auto first = Parsed(script, "m1");
      first->ContentDigest = "sha256:content";
      ASSERT_TRUE(channel.Send(first));
    } else {
      run.ledger.insert("m1");
      run.digests["m1"] = c.storedDigest;
      run.queuedIds.insert("m1");
    }
    auto second = Parsed(script, "m1", 0, c.secondBody);
    second->ContentDigest = c.secondDigest;
    ASSERT_TRUE(channel.Send(second));
    channel.Close();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run.Run(channel)) << c.name;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.quarantined.size(), c.quarantined ? 1u : 0u) << c.name;
    EXPECT_EQ(run.out.find("already stored") != std::string::npos, !c.quarantined) << c.name << run.out;
    EXPECT_EQ(script.acks->acked.size(), c.storedDigest.empty() ? 2u : 1u) << c.name;
  }
}

TEST_F(LoaderTest, AStoredMessageThatWasNotQueuedIsQueuedWhenItComesAgain) {
  // A crash between the commit and the queueing: the ledger holds it, the queue does not.
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
  channel.Close();
  LoaderRun run;
  run.ledger.insert("m1");
  EXPECT_TRUE(run.Run(channel));
  EXPECT_TRUE(run.saved.empty());
  EXPECT_EQ(run.enqueued.size(), 1u);
  EXPECT_EQ(script.acks->acked, std::vector<std::string>{"m1"});
}

TEST_F(LoaderTest, AFlowOutsideTheCatalogueIsKeptQueuedAcknowledgedAndReportedInItsPlace) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
  ASSERT_TRUE(channel.Send(Parsed(script, "x1", 0, "1", "XYZ")));
  ASSERT_TRUE(channel.Send(Parsed(script, "x1", 0, "1", "XYZ")));  // delivered again: kept once
  ASSERT_TRUE(channel.Send(Parsed(script, "t1", 0, "1", "")));     // no type at all
  channel.Close();
  LoaderRun run;
  LoaderSinks sinks = run.Sinks();
  // As the database's save does, on the loader's own output.
  sinks.save = [&](StoredRows& stored, std::string_view id) -> Status {
    auto& rows = std::get<loading::DecodedMessage>(stored);
    if (!rows.record) {
      std::fprintf(sinks.out, "%s message is not accounted for\n", rows.messageType.c_str());
      return Ok();  // no table, no ledger entry
    }
    run.ledger.insert(std::string(id));
    run.saved.push_back(Describe(rows));
    return Ok();
  };
  EXPECT_TRUE(run.Run(channel, sinks));
  EXPECT_EQ(run.saved, (std::vector<std::string>{"FREQ SF=49.98"}));
  // Kept as received, with a ledger entry of its own, once.
  EXPECT_EQ(run.quarantined, (std::vector<std::string>{"x1: unknown flow \"XYZ\"", "t1: no type"}));
  EXPECT_EQ(run.enqueued.size(), 3u);
  EXPECT_EQ(script.acks->acked, (std::vector<std::string>{"m1", "x1", "x1", "t1"}));
  // The first message's line comes before the save's own line for the second.
  EXPECT_EQ(run.out, std::string(kSavedLine) +
                         "XYZ message is not accounted for\n"
                         "Message XYZ of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n"
                         "XYZ message is not accounted for\n"
                         "Message XYZ of creation time: 2021-06-17 11:15:30 +0100 BST already stored\n"
                         " message is not accounted for\n"
                         "Message  of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n");
}

TEST_F(LoaderTest, AMessageWithoutAnIdIsKnownByItsContentAndStoredOnce) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  ASSERT_TRUE(channel.Send(Parsed(script, "")));
  ASSERT_TRUE(channel.Send(Parsed(script, "")));             // the same message again
  ASSERT_TRUE(channel.Send(Parsed(script, "", 0, "50.01")));  // another one
  channel.Close();
  LoaderRun run;
  EXPECT_TRUE(run.Run(channel));
  EXPECT_EQ(run.saved, (std::vector<std::string>{"FREQ SF=49.98", "FREQ SF=50.01"}));
  EXPECT_EQ(run.enqueued.size(), 2u);
  ASSERT_EQ(run.ledger.size(), 2u);
  for (const std::string& key : run.ledger) EXPECT_TRUE(key.starts_with("sha256:")) << key;
  EXPECT_EQ(script.acks->acked.size(), 3u);
  // Its payload is as it was made: the key is not put into it.
  for (const std::string& queued : run.enqueued) EXPECT_EQ(queued.find("sha256:"), std::string::npos) << queued;
}

TEST_F(LoaderTest, IdsThatDifferOnlyInBytesNoTextCanHoldStayTwo) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  const std::string ids[] = {std::string("nul\0A", 5), std::string("nul\0B", 5), "caf\xff", "caf\xfe"};
  for (const std::string& id : ids) {
    auto parsed = Parsed(script, "x");
    parsed->MessageID = id;
    ASSERT_TRUE(channel.Send(std::move(parsed)));
  }
  auto again = Parsed(script, "x");
  again->MessageID = ids[0];  // the first one delivered again
  ASSERT_TRUE(channel.Send(std::move(again)));
  channel.Close();
  LoaderRun run;
  EXPECT_TRUE(run.Run(channel));
  EXPECT_EQ(run.saved.size(), 4u);
  ASSERT_EQ(run.ledger.size(), 4u);
  for (const std::string& key : run.ledger) EXPECT_TRUE(key.starts_with("id-sha256:")) << key;
  EXPECT_EQ(script.acks->acked.size(), 5u);
}

TEST_F(LoaderTest, ContentThatCannotBeStoredIsQuarantinedAcknowledgedAndNeverQueued) {
  struct Case {
    const char* name;
    std::shared_ptr<ParsedMessage> (*make)(ScriptedFeed&);
    Status save;  // how the database answers the store
    const char* reason;
  } cases[] = {
      {"rows that cannot be encoded",
       [](ScriptedFeed& s) { return Parsed(s, "m1", transform::kMaxJsonDepth); }, Ok(),
       "error convertinf data to JSON: rows nested deeper than 512 levels"},
      {"rows that do not decode", [](ScriptedFeed& s) { return Parsed(s, "m1", 0, "fifty"); }, Ok(),
       "error loading data to DB: cannot decode \"fifty\" into field SF (decimal) of FREQ row 1"},
      {"values the database refuses", [](ScriptedFeed& s) { return Parsed(s, "m1"); },
       Fail(ErrorKind::kMessageContent, "ERROR: numeric field overflow (SQLSTATE 22003)"),
       "error loading data to DB: ERROR: numeric field overflow (SQLSTATE 22003)"},
      {"a frame the decoder refused",
       [](ScriptedFeed& s) {
         return std::make_shared<ParsedMessage>(RejectedMessage(
             s.Refused("m1", "frame too large: more than 256 headers"),
             Error("error reading message: frame too large: more than 256 headers")));
       },
       Ok(), "error reading message: frame too large: more than 256 headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFeed script;
    ParsedChannel channel(kParsedChannelCapacity);
    ASSERT_TRUE(channel.Send(c.make(script)));
    ASSERT_TRUE(channel.Send(Parsed(script, "m2")));
    ASSERT_TRUE(channel.Send(c.make(script)));  // delivered again: quarantined once
    channel.Close();
    LoaderRun run;
    LoaderSinks sinks = run.Sinks();
    auto save = sinks.save;
    // The rows go before the ledger entry: the same values fail again on a redelivery.
    sinks.save = [&](StoredRows& rows, std::string_view id) -> Status {
      if (id == "m1" && !c.save) return c.save;
      return save(rows, id);
    };
    EXPECT_TRUE(run.Run(channel, sinks));
    EXPECT_EQ(run.quarantined, std::vector<std::string>{std::string("m1: ") + c.reason});
    EXPECT_EQ(run.enqueued.size(), 1u);  // the good message only
    EXPECT_EQ(script.acks->acked, (std::vector<std::string>{"m1", "m2", "m1"}));
    EXPECT_EQ(run.out, kSavedLine);
  }
}

TEST_F(LoaderTest, FailuresNotOfTheMessageLeaveItUnacknowledgedAndEndTheLoader) {
  struct Case {
    const char* name;
    bool rejected;  // the second message goes to the quarantine
    Status save, enqueue, quarantine;
    const char* expected;
  } cases[] = {
      {"database", false, Fail(ErrorKind::kDatabaseUnavailable, "server closed the connection"), Ok(), Ok(),
       "error loading data to DB: server closed the connection"},
      {"queue", false, Ok(), Fail(ErrorKind::kQueueFailure, "disk full"), Ok(),
       "error adding data to queue: disk full"},
      {"quarantine", true, Ok(), Ok(), Fail(ErrorKind::kDatabaseUnavailable, "server closed the connection"),
       "error quarantining message: server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFeed script;
    ParsedChannel channel(kParsedChannelCapacity);
    // One stored message first: its line is written even though the loader fails.
    ASSERT_TRUE(channel.Send(Parsed(script, "m0")));
    ASSERT_TRUE(channel.Send(Parsed(script, "m1", 0, c.rejected ? "fifty" : "49.98")));
    ASSERT_TRUE(channel.Send(Parsed(script, "m2")));
    LoaderRun run;
    LoaderSinks sinks = run.Sinks();
    auto save = sinks.save;
    auto enqueue = sinks.enqueue;
    int saves = 0, enqueues = 0;
    sinks.save = [&](StoredRows& rows, std::string_view id) -> Status {
      if (++saves == 2 && !c.save) return c.save;
      return save(rows, id);
    };
    sinks.enqueue = [&](std::string_view t, std::string_view p, std::string_view id) -> Status {
      if (++enqueues == 2 && !c.enqueue) return c.enqueue;
      return enqueue(t, p, id);
    };
    run.quarantineResult = c.quarantine;
    Status s = run.Run(channel, sinks);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.expected);
    EXPECT_EQ(script.acks->acked, std::vector<std::string>{"m0"});
    EXPECT_TRUE(script.acks->nacked.empty());  // left for redelivery, not dead-lettered
    EXPECT_EQ(run.out, kSavedLine);
    EXPECT_EQ(channel.size(), 1u);  // the next message is not taken
  }
}

// With a sink that stores several messages at once, the messages waiting
// are stored together, and each still ends as it would alone, in order.
TEST_F(LoaderTest, WaitingMessagesAreStoredTogetherAndEachEndsAsAlone) {
  struct Case {
    const char* name;
    Status third;  // what storing the third message gives
    std::vector<std::string> acked, enqueued, quarantined;
    const char* error;  // the loader's end, when it fails
  } cases[] = {
      {"AllStored", Ok(), {"m1", "m2", "bad", "m3", "m4"}, {"49.98", "49.99", "50.01", "50.02"}, {"bad"},
       nullptr},
      {"ContentRefused", Fail(ErrorKind::kMessageContent, "value too long"), {"m1", "m2", "bad", "m3", "m4"},
       {"49.98", "49.99", "50.02"}, {"bad", "m3: error loading data to DB: value too long"}, nullptr},
      // Stored before but never queued: it is queued now, once.
      {"AlreadyStored", Fail(ErrorKind::kDuplicate, "already stored"), {"m1", "m2", "bad", "m3", "m4"},
       {"49.98", "49.99", "50.01", "50.02"}, {"bad"}, nullptr},
      {"DatabaseLost", Fail(ErrorKind::kDatabaseUnavailable, "server closed the connection"), {"m1", "m2", "bad"},
       {"49.98", "49.99"}, {"bad"}, "error loading data to DB: server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFeed script;
    ParsedChannel channel(kParsedChannelCapacity);
    ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
    ASSERT_TRUE(channel.Send(Parsed(script, "m2", 0, "49.99")));
    ASSERT_TRUE(channel.Send(Parsed(script, "bad", 0, "fifty")));  // rejected: quarantined in its place
    ASSERT_TRUE(channel.Send(Parsed(script, "m3", 0, "50.01")));
    ASSERT_TRUE(channel.Send(Parsed(script, "m4", 0, "50.02")));
    channel.Close();
    LoaderRun run;
    LoaderSinks sinks = run.Sinks();
    std::vector<std::vector<std::string>> calls;  // the ids stored by each call of saveMany
    sinks.saveMany = [&, save = sinks.save](std::span<ParsedMessage* const> messages) {
      std::vector<Status> out;
      calls.emplace_back();
      for (ParsedMessage* m : messages) {
        calls.back().push_back(m->MessageID);
        const bool third = calls.back().size() == 3;
        out.push_back(third && !c.third ? c.third : save(m->Rows, m->MessageID));
      }
      return out;
    };
    Status s = run.Run(channel, sinks);
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"m1", "m2", "m3", "m4"}}));
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    } else {
      EXPECT_TRUE(s) << s.error().text();
    }
    EXPECT_EQ(script.acks->acked, c.acked);
    std::vector<std::string> enqueued;
    for (const std::string& e : c.enqueued) enqueued.push_back(R"(FREQ [{"SF":")" + e + R"("}])");
    EXPECT_EQ(run.enqueued, enqueued);
    ASSERT_EQ(run.quarantined.size(), c.quarantined.size());
    for (std::size_t i = 0; i < c.quarantined.size(); ++i) {
      EXPECT_TRUE(run.quarantined[i].starts_with(c.quarantined[i])) << run.quarantined[i];
    }
  }
}

// Beside the loader (settleBeside), a round trip's messages are queued and
// acknowledged while the loader stores the next round trip's; each is still
// queued before it is acknowledged, in order, and its line comes after.
TEST_F(LoaderTest, BesideTheLoaderARoundTripIsQueuedWhileTheNextIsStored) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
  LoaderRun run;
  LoaderSinks sinks = run.Sinks();
  sinks.settleBeside = true;
  std::atomic<int> saves = 0;
  std::atomic<bool> release = false;
  std::vector<std::string> queuedWhen;  // each id queued, and whether it was acknowledged by then
  sinks.save = [&, save = sinks.save](StoredRows& rows, std::string_view id) {
    Status s = save(rows, id);
    ++saves;
    return s;
  };
  sinks.enqueue = [&, enqueue = sinks.enqueue](std::string_view t, std::string_view p, std::string_view id) {
    // The first message's queueing lasts until the loader has stored the second.
    if (id == "m1") (void)testing::WaitUntil([&] { return release.load(); });
    {
      std::lock_guard lock(script.acks->mu);
      const auto& acked = script.acks->acked;
      queuedWhen.push_back(std::string(id) + (std::find(acked.begin(), acked.end(), id) != acked.end() ? " acked" : ""));
    }
    return enqueue(t, p, id);
  };
  Status result;
  std::thread loader([&] { result = run.Run(channel, sinks); });
  ASSERT_TRUE(testing::WaitUntil([&] { return saves.load() == 1; }));
  ASSERT_TRUE(channel.Send(Parsed(script, "m2", 0, "50.01")));
  const bool storedMeanwhile = testing::WaitUntil([&] { return saves.load() == 2; });
  {
    std::lock_guard lock(script.acks->mu);
    EXPECT_TRUE(script.acks->acked.empty());  // m1 is not queued yet: not acknowledged
  }
  release = true;
  channel.Close();
  loader.join();
  EXPECT_TRUE(storedMeanwhile) << "the second message was stored only once the first was queued";
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_EQ(script.acks->acked, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(queuedWhen, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(run.enqueued, (std::vector<std::string>{R"(FREQ [{"SF":"49.98"}])", R"(FREQ [{"SF":"50.01"}])"}));
  EXPECT_EQ(run.out, std::string(kSavedLine) + std::string(kSavedLine));
}

// Beside the loader, a queue failure leaves its message and every later one
// unacknowledged (the loader may have stored the next round trip: its
// redelivery is then already stored, and queued) and ends the loader.
TEST_F(LoaderTest, BesideTheLoaderAQueueFailureLeavesItAndLaterMessagesUnacknowledged) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  for (const char* id : {"m0", "m1", "m2", "m3"}) ASSERT_TRUE(channel.Send(Parsed(script, id)));
  LoaderRun run;
  LoaderSinks sinks = run.Sinks();
  sinks.settleBeside = true;
  sinks.enqueue = [&, enqueue = sinks.enqueue](std::string_view t, std::string_view p, std::string_view id) -> Status {
    if (id == "m1") return Fail(ErrorKind::kQueueFailure, "disk full");
    return enqueue(t, p, id);
  };
  // The channel stays open: the loader ends by itself, not for want of
  // messages.
  std::atomic<bool> ended = false;
  Status s;
  std::thread loader([&] {
    s = run.Run(channel, sinks);
    ended = true;
  });
  const bool endedByItself = testing::WaitUntil([&] { return ended.load(); });
  channel.Close();
  loader.join();
  EXPECT_TRUE(endedByItself) << "the loader waited on with the queue failed";
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "error adding data to queue: disk full");
  EXPECT_EQ(script.acks->acked, std::vector<std::string>{"m0"});
  EXPECT_TRUE(script.acks->nacked.empty());
  EXPECT_EQ(run.enqueued.size(), 1u);
  EXPECT_EQ(run.out, kSavedLine);
  EXPECT_LE(run.saved.size(), 3u);  // at most one round trip stored past the failure
}

// Up to `size` bytes that arrive on fd within 5 s, in one read.
std::string ReadWithin(int fd, std::size_t size) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return "(nothing written)";
  std::string got(size, '\0');
  ssize_t n = read(fd, got.data(), got.size());
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return got;
}

TEST_F(LoaderTest, ALoaderBesideAnotherFeedWaitsWhileThatFeedHasMessagesWaiting) {
  ScriptedFeed script;
  ParsedChannel first(kParsedChannelCapacity);  // the other feed's, taken by its own loader
  ASSERT_TRUE(first.Send(Parsed(script, "live")));
  ParsedChannel beside(kParsedChannelCapacity);
  ASSERT_TRUE(beside.Send(Parsed(script, "filled")));
  beside.Close();
  LoaderRun run;
  LoaderSinks sinks = run.Sinks();
  std::atomic<bool> yielding = false;
  auto yieldToFirst = YieldTo(first);
  sinks.yield = [&](std::stop_token stop) {
    yielding = true;
    yieldToFirst(stop);
  };
  Status result;
  std::thread loader([&] { result = run.Run(beside, sinks); });
  ASSERT_TRUE(testing::WaitUntil([&] { return yielding.load(); }));
  // While the other feed's message waits, nothing of this feed is stored.
  EXPECT_TRUE(script.acks->acked.empty());
  ASSERT_TRUE(first.Receive(std::stop_token{}));
  loader.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(script.acks->acked, (std::vector<std::string>{"filled"}));
}

TEST_F(LoaderTest, LinesAreWrittenOnceTheLoaderWaitsAndTogetherWhileABacklogDrains) {
  ScriptedFeed script;
  ParsedChannel channel(kParsedChannelCapacity);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  LoaderRun run;
  LoaderSinks sinks = run.Sinks();
  sinks.out = out;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.Send(Parsed(script, "b" + std::to_string(i))));
  std::thread loader([&] { EXPECT_TRUE(RunLoader(std::stop_token{}, channel, sinks)); });

  // The three queued messages are stored back to back; their lines come in
  // one write once the loader has nothing left, while it waits for more.
  const std::string line = "Message FREQ of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n";
  EXPECT_EQ(ReadWithin(fds[0], 4 * line.size()), line + line + line);

  // A message arriving later is printed while the loader waits again.
  ASSERT_TRUE(channel.Send(Parsed(script, "later")));
  EXPECT_EQ(ReadWithin(fds[0], 4 * line.size()), line);
  EXPECT_EQ(script.acks->acked.size(), 4u);

  channel.Close();
  loader.join();
  std::fclose(out);
  close(fds[0]);
}

}  // namespace
}  // namespace voltarine::ingest
