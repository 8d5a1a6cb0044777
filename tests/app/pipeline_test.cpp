// The receiver and the loader with the BMRS connection, the queue and the
// database replaced by small scripted stand-ins; the real ones are exercised
// by the end-to-end tests.
#include "app/pipeline.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "transform/rows_json.h"

namespace voltarine::app {
namespace {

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
struct ScriptedSource {
  std::shared_ptr<Acks> acks = std::make_shared<Acks>();
  std::mutex mu;
  std::deque<std::deque<std::shared_ptr<const bmrs::Message>>> passes;
  int reconnects = 0;
  std::vector<Status> reconnectResults;  // consumed in order; Ok when empty

  std::shared_ptr<const bmrs::Message> Body(std::string id, std::string body, std::string type = "FREQ") {
    auto m = std::make_shared<bmrs::Message>();
    m->headers = {{"ack", id}, {"type", std::move(type)}};
    m->body = std::move(body);
    m->connection = acks;
    return m;
  }
  std::shared_ptr<const bmrs::Message> Lost(std::string text) {
    auto m = std::make_shared<bmrs::Message>();
    m->error = Error(std::move(text));
    return m;
  }

  ReceiverSource Source() {
    ReceiverSource s;
    s.next = [this](std::stop_token) -> std::shared_ptr<const bmrs::Message> {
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
    s.reconnect = [this]() -> Status {
      std::lock_guard lock(mu);
      ++reconnects;
      if (reconnectResults.empty()) return Ok();
      Status r = reconnectResults.front();
      reconnectResults.erase(reconnectResults.begin());
      return r;
    };
    s.parse = [](std::shared_ptr<const bmrs::Message> m) -> Result<transform::BmrsMessage> {
      if (m->body == "bad") return Fail("XML syntax error");
      transform::BmrsMessage parsed;
      parsed.RawMessage = m;
      parsed.MessageType = std::string(m->Header("type"));
      parsed.MessageID = std::string(m->Header("ack"));
      parsed.Body = {transform::Row{{"SF", transform::Value{std::string(m->body)}}}};
      return parsed;
    };
    s.reconnectDelay = 1ms;
    return s;
  }
};

TEST(ReceiverTest, EleventhMessageWaitsUntilTheLoaderTakesOne) {
  ScriptedSource script;
  std::deque<std::shared_ptr<const bmrs::Message>> pass;
  for (int i = 0; i < 11; ++i) pass.push_back(script.Body(std::to_string(i), "1"));
  script.passes.push_back(pass);
  ReceiverSource source = script.Source();
  ParsedChannel channel(kParsedChannelCapacity);
  std::stop_source stop;
  std::thread receiver([&] { EXPECT_TRUE(RunReceiver(stop.get_token(), source, channel)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(channel.size(), 11u);  // ten buffered, the eleventh offered by the waiting receiver
  auto first = channel.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->MessageID, "0");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel.size(), 10u);
  stop.request_stop();
  receiver.join();
}

TEST(ReceiverTest, ParseFailureAcknowledgesTheMessageAndClosesTheChannel) {
  ScriptedSource script;
  script.passes.push_back({script.Body("a", "1"), script.Body("b", "bad"), script.Body("c", "1")});
  ReceiverSource source = script.Source();
  ParsedChannel channel(kParsedChannelCapacity);
  Status s = RunReceiver(std::stop_token{}, source, channel);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "error parsing data: XML syntax error");
  EXPECT_EQ(script.acks->acked, std::vector<std::string>{"b"});
  EXPECT_TRUE(channel.closed());
  auto queued = channel.Receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)->MessageID, "a");  // what came before is still handed over
  EXPECT_FALSE(channel.Receive());
}

TEST(ReceiverTest, TenEmptyPassesEndTheReceiverAndAMessageRestartsTheCount) {
  ScriptedSource script;
  for (int i = 0; i < 9; ++i) script.passes.push_back({});
  script.passes.push_back({script.Body("x", "1")});  // resets the count
  for (int i = 0; i < 9; ++i) script.passes.push_back({});
  // The tenth empty pass in a row after the message: the script has run out,
  // and next() keeps reporting the end of delivery.
  ReceiverSource source = script.Source();
  ParsedChannel channel(kParsedChannelCapacity);
  EXPECT_TRUE(RunReceiver(std::stop_token{}, source, channel));
  EXPECT_TRUE(script.passes.empty());
  EXPECT_EQ(channel.size(), 1u);
  EXPECT_TRUE(channel.closed());
  EXPECT_EQ(script.reconnects, 0);
}

TEST(ReceiverTest, LostConnectionReconnectsAndGoesOnWithTheNewSubscription) {
  ScriptedSource script;
  script.passes.push_back({script.Body("a", "1"), script.Lost("connection closed")});
  script.passes.push_back({script.Body("b", "1"), script.Lost("read timeout")});
  script.passes.push_back({script.Body("c", "1")});
  ReceiverSource source = script.Source();
  ParsedChannel channel(kParsedChannelCapacity);
  EXPECT_TRUE(RunReceiver(std::stop_token{}, source, channel));
  EXPECT_EQ(script.reconnects, 2);
  EXPECT_EQ(channel.size(), 3u);
}

TEST(ReceiverTest, FailedReconnectionsAreBoundedAndTheLastErrorIsReturned) {
  ScriptedSource script;
  script.passes.push_back({script.Lost("Connection Closed by peer")});
  for (int i = 0; i < 20; ++i) script.reconnectResults.push_back(Fail("failed to connect to BMRS: refused " + std::to_string(i)));
  ReceiverSource source = script.Source();
  ParsedChannel channel(kParsedChannelCapacity);
  Status s = RunReceiver(std::stop_token{}, source, channel);
  ASSERT_FALSE(s);
  EXPECT_EQ(script.reconnects, kMaxFailedPasses - 1);
  EXPECT_EQ(s.error().text(), "failed to connect to BMRS: refused " + std::to_string(kMaxFailedPasses - 2));
}

TEST(ReceiverTest, OtherSubscriptionFailuresEndTheReceiverWithThatError) {
  ScriptedSource script;
  script.passes.push_back({script.Lost("ERROR frame: access denied")});
  ReceiverSource source = script.Source();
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

struct LoaderRun {
  std::vector<std::string> enqueued, saved;
  Status enqueueResult = Ok(), saveResult = Ok();
  std::string out;

  // Records what is queued and stored unless the sinks are given.
  Status Run(ParsedChannel& channel) {
    LoaderSinks sinks;
    sinks.enqueue = [this](std::string_view t, std::string_view p) {
      enqueued.push_back(std::string(t) + " " + std::string(p));
      return enqueueResult;
    };
    // As the database does: the inserts go out, the queueing runs, then COMMIT.
    sinks.save = [this](loading::DecodedMessage& rows, const LoaderSinks::Work& alongside) {
      saved.push_back(Describe(rows));
      if (Status q = alongside(); !q) return q;
      return saveResult;
    };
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
std::shared_ptr<ParsedMessage> Parsed(ScriptedSource& script, std::string id, std::size_t nesting = 0,
                                      std::string value = "49.98", std::string type = "FREQ") {
  ReceiverSource s = script.Source();
  auto m = s.parse(script.Body(id, std::move(value), std::move(type)));
  EXPECT_TRUE(m);
  m->CreationTime = std::chrono::sys_seconds(std::chrono::seconds(1623924930));  // 2021-06-17 10:15:30 UTC
  for (std::size_t i = 0; i < nesting; ++i) {
    transform::Value inner = std::move(m->Body[0]["SF"]);
    m->Body[0]["SF"] = transform::Value{transform::List{std::move(inner)}};
  }
  return std::make_shared<ParsedMessage>(PrepareParsed(std::move(*m)));
}

TEST(LoaderTest, QueuesStoresAcknowledgesAndPrintsEachMessageInOrder) {
  setenv("TZ", "Europe/London", 1);
  tzset();
  ScriptedSource script;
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
  EXPECT_EQ(run.out,
            "Message FREQ of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n"
            "Message FREQ of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n");
}

TEST(LoaderTest, AFlowOutsideTheCatalogueIsQueuedAcknowledgedAndReportedInItsPlace) {
  setenv("TZ", "Europe/London", 1);
  tzset();
  ScriptedSource script;
  ParsedChannel channel(kParsedChannelCapacity);
  ASSERT_TRUE(channel.Send(Parsed(script, "m1")));
  ASSERT_TRUE(channel.Send(Parsed(script, "x1", 0, "1", "XYZ")));
  channel.Close();
  LoaderRun run;
  LoaderSinks sinks;
  sinks.enqueue = [&](std::string_view t, std::string_view) {
    run.enqueued.emplace_back(t);
    return Ok();
  };
  // As the database's save does, on the loader's own output.
  sinks.save = [&](loading::DecodedMessage& rows, const LoaderSinks::Work& alongside) {
    run.saved.push_back(Describe(rows));
    if (!rows.record) std::fprintf(sinks.out, "%s message is not accounted for\n", rows.messageType.c_str());
    return alongside();
  };
  EXPECT_TRUE(run.Run(channel, sinks));
  EXPECT_EQ(run.enqueued, (std::vector<std::string>{"FREQ", "XYZ"}));
  EXPECT_EQ(run.saved, (std::vector<std::string>{"FREQ SF=49.98", "XYZ (not in the catalogue)"}));
  EXPECT_EQ(script.acks->acked, (std::vector<std::string>{"m1", "x1"}));
  // The first message's line comes before the save's own line for the second.
  EXPECT_EQ(run.out,
            "Message FREQ of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n"
            "XYZ message is not accounted for\n"
            "Message XYZ of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n");
}

TEST(LoaderTest, FailuresLeaveTheMessageUnacknowledgedAndEndTheLoader) {
  setenv("TZ", "Europe/London", 1);
  tzset();
  // How the save of the second message goes.
  enum class Save {
    kOk,              // inserts sent, the queueing alongside, committed
    kFailsAfter,      // inserts sent, the queueing alongside, then the server fails
    kFailsBefore,     // fails before anything reached the server: no queueing alongside
  };
  struct Case {
    const char* name;
    bool badRows;       // the rows cannot be encoded
    const char* value;  // the second message's SF
    bool queueFails;    // the second queueing fails
    Save save;
    const char* expected;
    int enqueues;     // queueings in all, the stored first message's included
  } cases[] = {
      {"encoding", true, "49.98", false, Save::kOk,
       "error convertinf data to JSON: rows nested deeper than 512 levels", 1},
      {"queue, alongside the inserts", false, "49.98", true, Save::kOk,
       "error adding data to queue: disk full", 2},
      {"database, after queueing alongside", false, "49.98", false, Save::kFailsAfter,
       "error loading data to DB: server closed the connection", 2},
      // The loader queues the payload itself before it reports the database's error.
      {"database, before queueing", false, "49.98", false, Save::kFailsBefore,
       "error loading data to DB: server closed the connection", 2},
      // Rows the flow's table cannot take: decoded by the receiver, reported by
      // the loader in the message's place, after queueing it as before.
      {"decoding", false, "fifty", false, Save::kOk,
       "error loading data to DB: cannot decode \"fifty\" into field SF (decimal) of FREQ row 1", 2},
      // Both fail: the queue's error comes first, as when queueing runs first.
      {"queue and database", false, "49.98", true, Save::kFailsBefore,
       "error adding data to queue: disk full", 2},
      {"queue and decoding", false, "fifty", true, Save::kOk, "error adding data to queue: disk full", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource script;
    ParsedChannel channel(kParsedChannelCapacity);
    // One stored message first: its line is written even though the loader fails.
    ASSERT_TRUE(channel.Send(Parsed(script, "m0")));
    ASSERT_TRUE(channel.Send(Parsed(script, "m1", c.badRows ? transform::kMaxJsonDepth : 0, c.value)));
    ASSERT_TRUE(channel.Send(Parsed(script, "m2")));
    LoaderRun run;
    int enqueues = 0, saves = 0, committed = 0;
    LoaderSinks sinks;
    sinks.enqueue = [&](std::string_view, std::string_view) -> Status {
      return ++enqueues == 2 && c.queueFails ? Status(Fail("disk full")) : Ok();
    };
    sinks.save = [&](loading::DecodedMessage&, const LoaderSinks::Work& alongside) -> Status {
      const Save how = ++saves == 2 ? c.save : Save::kOk;
      if (how == Save::kFailsBefore) return Fail("server closed the connection");
      if (Status q = alongside(); !q) return q;  // rolled back
      if (how == Save::kFailsAfter) return Fail("server closed the connection");
      ++committed;
      return Ok();
    };
    Status s = run.Run(channel, sinks);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.expected);
    EXPECT_EQ(enqueues, c.enqueues);
    EXPECT_EQ(committed, 1);  // the first message only
    EXPECT_EQ(script.acks->acked, std::vector<std::string>{"m0"});
    EXPECT_TRUE(script.acks->nacked.empty());  // left for redelivery, not dead-lettered
    EXPECT_EQ(run.out, "Message FREQ of creation time: 2021-06-17 11:15:30 +0100 BST Saved\n");
    EXPECT_EQ(channel.size(), 1u);  // the next message is not taken
  }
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

TEST(LoaderTest, LinesAreWrittenOnceTheLoaderWaitsAndTogetherWhileABacklogDrains) {
  setenv("TZ", "Europe/London", 1);
  tzset();
  ScriptedSource script;
  ParsedChannel channel(kParsedChannelCapacity);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  LoaderSinks sinks;
  sinks.enqueue = [](std::string_view, std::string_view) { return Ok(); };
  sinks.save = [&](loading::DecodedMessage&, const LoaderSinks::Work& alongside) { return alongside(); };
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
}  // namespace voltarine::app
