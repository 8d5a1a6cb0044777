// The message server against a real WebSocket client (python3-websockets)
// on loopback, with the queue in a temporary home folder.
#include "distribution/message_server.h"

#include <sys/socket.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "transform/packed_json.h"
#include "transform/rows_json.h"

namespace voltarine::distribution {
namespace {

using namespace std::chrono_literals;
using testing::kTypes;

class MessageServerTest : public testing::ServerFixture {};

TEST_F(MessageServerTest, RefusalsArePlainHttpReplies) {
  StartServer();
  const std::vector<std::string> upgrade = {"--header", "Connection: Upgrade", "--header", "Upgrade: websocket",
                                            "--header", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                            "--header", "Sec-WebSocket-Version: 13"};
  struct Case {
    std::string name, query;
    bool asUpgrade;
    std::vector<std::string> extra;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no id", "/", false, {}, 400, "subscriberId not specified\n"},
      {"no id, upgrade", "/x?messageTypes=FREQ", true, {}, 400, "subscriberId not specified\n"},
      {"empty id", "/?subscriberId=&subscriberId=second", true, {}, 400, "subscriberId not specified\n"},
      {"plain http", "/?subscriberId=plain", false, {}, 500, "Websocket connection failed\n"},
      {"foreign origin", "/?subscriberId=foreign", true, {"--header", "Origin: http://evil.example:80"}, 403,
       "Websocket connection failed\n"},
      // A page whose name was pointed at this server (DNS rebinding) is its own origin.
      {"rebinding page", "/?subscriberId=rebound", true,
       {"--header", "Host: attacker.example:" + std::to_string(port_), "--header",
        "Origin: http://attacker.example:" + std::to_string(port_)},
       403, "Websocket connection failed\n"},
      {"old protocol version", "/?subscriberId=old", true, {"--header", "Sec-WebSocket-Version: 8"}, 426,
       "Websocket connection failed\n"},
      {"id of 257 bytes", "/?subscriberId=" + std::string(257, 'l'), true, {}, 400,
       "subscriberId longer than 256 bytes\n"},
      {"id of 257 bytes, escaped", "/?subscriberId=%C3%A9" + std::string(255, 'l'), true, {}, 400,
       "subscriberId longer than 256 bytes\n"},
      {"unknown flows, items as given", "/?subscriberId=typo&messageTypes=FREQ,FREQQ,%20PN,FREQQ", true, {}, 400,
       "unknown messageTypes: \"FREQQ\", \" PN\"\n"},
      {"empty item", "/?subscriberId=trailing&messageTypes=FREQ,", true, {}, 400, "unknown messageTypes: \"\"\n"},
      {"hostile flow name", "/?subscriberId=hostile&messageTypes=%1B%5B2J%0Ax", true, {}, 400,
       "unknown messageTypes: \"\\x1b[2J\\nx\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"http", "http://127.0.0.1:" + std::to_string(port_) + c.query};
    if (c.asUpgrade) args.insert(args.end(), upgrade.begin(), upgrade.end());
    if (c.name == "old protocol version") args.erase(args.end() - 2, args.end());
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto client = Client(args);
    auto lines = client->ReadAll();
    ASSERT_GE(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], "STATUS " + std::to_string(c.status)) << c.name;
    std::string body;
    for (std::size_t i = 1; i < lines.size(); ++i) body += lines[i] + "\n";
    EXPECT_EQ(body, c.body) << c.name;
  }
  // Had any refused request been taken for a subscriber, this message would
  // be owed to it.
  ASSERT_TRUE(queue_->Enqueue("FREQ", "after the refusals"));
  StopServer();
  EXPECT_TRUE(SubscriptionKeys().empty());
  EXPECT_TRUE(SubscribersWithMessages().empty());
}

TEST_F(MessageServerTest, MessageTypesAreParsedAndSubscriptionsOnlyGrow) {
  StartServer();
  struct Visit {
    std::string id, query;
  };
  const std::vector<Visit> visits = {
      {"spaced", "&messageTypes=%20FREQ,PN%09"},
      {"all", ""},
      {"blank", "&messageTypes=%20%09"},
      {"grow", "&messageTypes=FREQ"},
      {"grow", "&messageTypes=+PN+"},  // trimmed as a whole: PN
  };
  for (const auto& v : visits) {
    auto client = Client({"ws", Url("/some/path?subscriberId=" + v.id + v.query), "--hold", "0.5"});
    ASSERT_EQ(client->ReadLine(), "OPEN") << v.id;
    WaitSubscribed(v.id);
    EXPECT_EQ(client->ReadLine(), "CLOSED");
  }
  StopServer();
  // Naming no type is a subscription to every type, those outside the
  // server's list too.
  std::set<std::string> expected = {
      "subscriptions:FREQ &Voltarine:spaced", "subscriptions:PN &Voltarine:spaced",
      "subscriptions:* &Voltarine:all",       "subscriptions:* &Voltarine:blank",
      "subscriptions:FREQ &Voltarine:grow",   "subscriptions:PN &Voltarine:grow",
  };
  EXPECT_EQ(SubscriptionKeys(), expected);
}

TEST_F(MessageServerTest, MessagesWaitForTheSubscriberAndArriveInOrderOneIntervalApart) {
  constexpr auto kInterval = 200ms;
  StartServer(kInterval);
  {
    auto first = Client({"ws", Url("/?subscriberId=durable&messageTypes=FREQ,PN"), "--hold", "0.5"});
    ASSERT_EQ(first->ReadLine(), "OPEN");
    WaitSubscribed("durable");
    ASSERT_EQ(first->ReadLine(), "CLOSED");
    ASSERT_EQ(first->Wait(), 0);
  }
  // Away: these collect in the sub-queue (BOALF is not subscribed).
  for (auto [type, payload] : std::vector<std::pair<std::string, std::string>>{
           {"FREQ", R"([{"n":"1"}])"}, {"BOALF", "skip"}, {"PN", R"([{"n":"2"}])"}, {"FREQ", R"([{"n":"3"}])"}}) {
    ASSERT_TRUE(queue_->Enqueue(type, payload));
  }
  // Same-origin check passes with letters in another case.
  auto again = Client({"ws", Url("/?subscriberId=durable", "localhost"), "--count", "3", "--origin",
                       "http://LocalHost:" + std::to_string(port_)});
  ASSERT_EQ(again->ReadLine(), "OPEN");
  std::vector<std::string> payloads;
  std::vector<long long> times;
  for (int i = 0; i < 3; ++i) {
    auto line = again->ReadLine();
    ASSERT_TRUE(line && line->starts_with("MSG ")) << line.value_or("(nothing)");
    auto sp = line->find(' ', 4);
    times.push_back(std::stoll(line->substr(4, sp - 4)));
    payloads.push_back(line->substr(sp + 1));
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{R"([{"n":"1"}])", R"([{"n":"2"}])", R"([{"n":"3"}])"}));
  // Handed over at least one interval apart; allow for delivery jitter.
  const long long interval = std::chrono::nanoseconds(kInterval).count();
  EXPECT_GE(times[2] - times[0], interval * 3 / 2);
  EXPECT_GE(times[1] - times[0], interval / 2);
  EXPECT_GE(times[2] - times[1], interval / 2);
  EXPECT_EQ(again->ReadLine(), "CLOSED");
}

TEST_F(MessageServerTest, AnIdleSubscriberIsWokenAtOnceAndABacklogIsStillPaced) {
  // An interval far longer than the client waits for its first message:
  // only a wake-up by the enqueue, not a poll, can deliver it in time.
  StartServer(10s);
  auto client = Client({"ws", Url("/?subscriberId=idler&messageTypes=FREQ"), "--count", "1", "--timeout", "5",
                        "--until-quiet", "3"});
  ASSERT_EQ(client->ReadLine(), "OPEN");
  WaitSubscribed("idler");
  std::this_thread::sleep_for(1500ms);  // an idle stretch: the behaviour under test
  ASSERT_TRUE(queue_->Enqueue("FREQ", "first"));
  auto line = client->ReadLine();
  ASSERT_TRUE(line && line->starts_with("MSG ") && line->ends_with(" first")) << line.value_or("(nothing)");
  // Queued right after a delivery, the next message waits for the interval.
  ASSERT_TRUE(queue_->Enqueue("FREQ", "second"));
  EXPECT_EQ(client->ReadLine(), "QUIET");
  EXPECT_EQ(queue_->HasPending("idler"), true);
  EXPECT_EQ(client->ReadLine(), "CLOSED");
}

TEST_F(MessageServerTest, CloseFrameAfterADataMessageEndsTheConnection) {
  StartServer(50ms);
  auto client = Client({"ws", Url("/?subscriberId=talker&messageTypes=FREQ"), "--send", "hello", "--hold", "0.5"});
  ASSERT_EQ(client->ReadLine(), "OPEN");
  WaitSubscribed("talker");
  ASSERT_EQ(client->ReadLine(), "CLOSED");
  ASSERT_EQ(client->Wait(), 0);
  // Had the connection lived on, its poller would take this message and lose
  // it on a dead connection; it must wait for the subscriber instead.
  ASSERT_TRUE(queue_->Enqueue("FREQ", "kept"));
  std::this_thread::sleep_for(400ms);  // eight poll intervals pass untaken: the behaviour under test
  EXPECT_EQ(queue_->HasPending("talker"), true);
  auto back = Client({"ws", Url("/?subscriberId=talker"), "--count", "1"});
  ASSERT_EQ(back->ReadLine(), "OPEN");
  auto msg = back->ReadLine();
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->ends_with(" kept")) << *msg;
}

TEST_F(MessageServerTest, OversizedSubscriberMessageEndsTheConnection) {
  StartServer(50ms);
  auto client = Client({"ws", Url("/?subscriberId=flooder&messageTypes=FREQ"), "--send-size", "200000",
                        "--count", "1", "--timeout", "10"});
  ASSERT_EQ(client->ReadLine(), "OPEN");
  auto line = client->ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with("ENDED")) << *line;
}

TEST_F(MessageServerTest, StaleItemsArePassedOverWithoutAPause) {
  // A long interval: a pause per stale item would hold the fresh message
  // back for many seconds.
  StartServer(1s, {TTLInSecondsQueueOption(0), CleanupIntervalQueueOption(std::chrono::hours(1))});
  {
    auto first = Client({"ws", Url("/?subscriberId=late&messageTypes=FREQ"), "--hold", "0.5"});
    ASSERT_EQ(first->ReadLine(), "OPEN");
    WaitSubscribed("late");
    ASSERT_EQ(first->ReadLine(), "CLOSED");
  }
  // The id stays in use meanwhile: with a time-to-live of 0, the cleanup
  // removes an id without a connection, its sub-queue with it.
  const ConnectedSubscriber inUse = queue_->MarkConnected("late");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue_->Enqueue("FREQ", "stale " + std::to_string(i)));
  ASSERT_TRUE(queue_->Vacuum());  // time-to-live 0: all of them go
  ASSERT_TRUE(queue_->Enqueue("FREQ", "fresh"));
  auto start = std::chrono::steady_clock::now();
  auto client = Client({"ws", Url("/?subscriberId=late"), "--count", "1"});
  ASSERT_EQ(client->ReadLine(), "OPEN");
  auto msg = client->ReadLine();
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->ends_with(" fresh")) << *msg;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A large message is stored packed and must reach the subscriber as the
// exact rows JSON, over several fragments; a packed value that cannot be
// read is passed over, and the messages around it still arrive in order.
TEST_F(MessageServerTest, PackedMessagesArriveAsTheirRowsJson) {
  StartServer(10ms);
  {
    auto first = Client({"ws", Url("/?subscriberId=big&messageTypes=FREQ"), "--hold", "0.5"});
    ASSERT_EQ(first->ReadLine(), "OPEN");
    WaitSubscribed("big");
    ASSERT_EQ(first->ReadLine(), "CLOSED");
  }
  auto shared = std::make_shared<const transform::Map>(
      transform::Map{{"flow", transform::Value{"FREQ"}}, {"note", transform::Value{std::string(700, 'n')}}});
  std::vector<transform::Row> rows;
  for (int i = 0; i < 1200; ++i) rows.emplace_back(transform::Map{{"SF", transform::Value{std::to_string(i)}}}, shared);
  auto json = transform::EncodeRowsJson(rows);
  auto packed = transform::EncodeRowsForQueue(rows);
  ASSERT_TRUE(json && packed);
  ASSERT_TRUE(transform::IsPackedJson(*packed));
  ASSERT_GT(json->size(), 3 * 256 * 1024u);  // more than one fragment
  const std::string damaged = std::string(transform::kPackedJsonMagic) + "\x7f";  // 127 pieces in one byte

  ASSERT_TRUE(queue_->Enqueue("FREQ", "before"));
  ASSERT_TRUE(queue_->Enqueue("FREQ", *packed));
  ASSERT_TRUE(queue_->Enqueue("FREQ", damaged));
  ASSERT_TRUE(queue_->Enqueue("FREQ", "after"));

  auto client = Client({"ws", Url("/?subscriberId=big"), "--count", "3"});
  ASSERT_EQ(client->ReadLine(), "OPEN");
  std::vector<std::string> payloads;
  for (int i = 0; i < 3; ++i) {
    auto line = client->ReadLine();
    ASSERT_TRUE(line && line->starts_with("MSG ")) << line.value_or("(nothing)").substr(0, 200);
    payloads.push_back(line->substr(line->find(' ', 4) + 1));
  }
  EXPECT_EQ(payloads[0], "before");
  EXPECT_TRUE(payloads[1] == *json) << payloads[1].size() << " bytes received, " << json->size() << " expected";
  EXPECT_EQ(payloads[2], "after");
}

TEST_F(MessageServerTest, CancellationStopsStartAndClosesTheQueue) {
  StartServer();
  auto client = Client({"ws", Url("/?subscriberId=stay"), "--count", "1", "--timeout", "30"});
  ASSERT_EQ(client->ReadLine(), "OPEN");
  StopServer();  // returns although a connection is open
  ASSERT_TRUE(status_) << status_.error().text();
  EXPECT_FALSE(queue_->isOpen());
  auto s = queue_->Enqueue("FREQ", "late");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "queue was not opened yet");
  auto refused = Client({"ws", Url("/?subscriberId=late"), "--timeout", "5"});
  EXPECT_NE(refused->ReadLine(), "OPEN");
}

TEST_F(MessageServerTest, TakenPortIsReportedAndTheQueueClosed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);

  MessageServer server;
  auto s = server.Start({}, static_cast<std::uint64_t>(taken), "Voltarine", kTypes, 100ms, {});
  ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("listen tcp :" + std::to_string(taken) + ": ")) << s.error().text();
  auto queue = server.WaitForQueue({});
  ASSERT_NE(queue, nullptr);
  EXPECT_FALSE(queue->isOpen());
}

TEST_F(MessageServerTest, QueueThatCannotOpenStopsTheStart) {
  auto holder = NewQueue({}, "Voltarine", kTypes);
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Open());
  MessageServer server;
  auto s = server.Start({}, 0, "Voltarine", kTypes, 100ms, {});
  EXPECT_FALSE(s);
  EXPECT_EQ(server.WaitForQueue({}), nullptr);
  EXPECT_EQ(server.WaitForPort({}), 0);
  ASSERT_TRUE((*holder)->Close());
}

}  // namespace
}  // namespace voltarine::distribution
