// The message server's bounds, against real peers on loopback: raw sockets
// for what a careless or hostile peer does (say nothing, stop reading), and
// python3-websockets for well-behaved subscribers. Deadlines are shortened
// through ServerSettings.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace voltarine::distribution {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::kTypes;

class MessageServerLimitsTest : public testing::ServerFixture {
 protected:
  // A TCP connection to the server, or -1.
  int Connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string UpgradeRequest(const std::string& id) const {
    return fmt::format(
        "GET /?subscriberId={}&messageTypes=FREQ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        id, port_);
  }

  void WriteTokens(const std::string& text) {
    std::ofstream(TokensPath(), std::ios::trunc) << text;
  }
  std::string TokensPath() const { return (home() / "tokens").string(); }

  // The first line of a ws client: "OPEN", "REFUSED <status>", ...
  std::string Visit(const std::string& query, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"ws", Url(query), "--timeout", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto client = Client(args);
    return client->ReadLine().value_or("(nothing)");
  }
};

// Reads (and drops) what the server sends until it closes the connection;
// true when it did so before the deadline. Nothing is ever written back, so
// a ping goes unanswered.
bool WaitClosedByPeer(int fd, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

TEST_F(MessageServerLimitsTest, PeersThatHoldASocketWithoutBeingSubscribersAreClosedByTheDeadlines) {
  ServerSettings settings;
  settings.requestDeadline = 300ms;
  settings.pingInterval = 300ms;
  StartServer(100ms, {}, settings);
  struct Case {
    std::string name, sends;
  };
  const std::vector<Case> cases = {
      {"silent", ""},
      {"request never finished", "GET /?subscriberId=slow HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"upgraded, never answers a ping", UpgradeRequest("mute")},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      int fd = Connect();
      ASSERT_GE(fd, 0) << c.name;
      if (!c.sends.empty()) {
        ASSERT_EQ(::write(fd, c.sends.data(), c.sends.size()), ssize_t(c.sends.size()));
      }
      fds.push_back(fd);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(WaitClosedByPeer(fds[i], deadline)) << cases[i / 20].name;
    ::close(fds[i]);
  }
  EXPECT_TRUE(WaitSubscriberCount(0));

  // A subscriber that answers pings outlives many of them.
  auto alive = Client({"ws", Url("/?subscriberId=alive&messageTypes=FREQ"), "--count", "1", "--timeout", "30"});
  ASSERT_EQ(alive->ReadLine(), "OPEN");
  WaitSubscribed("alive");
  std::this_thread::sleep_for(2s);  // several ping intervals, by design of this case
  ASSERT_TRUE(queue_->Enqueue("FREQ", "still here"));
  auto msg = alive->ReadLine();
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->ends_with(" still here")) << *msg;
}

TEST_F(MessageServerLimitsTest, TokensAreAskedWhenAFileIsGivenAndReReadOnHangUp) {
  WriteTokens("# subscribers of this server\nalice secret-a\n\nbob\tsecret-b\r\n");
  ServerSettings settings;
  settings.tokensFile = TokensPath();
  StartServer(100ms, {}, settings);
  struct Case {
    std::string name, query;
    std::vector<std::string> extra;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"no token", "/?subscriberId=alice", {}, "REFUSED 401"},
      {"wrong token", "/?subscriberId=alice", {"--header", "Authorization: Bearer secret-b"}, "REFUSED 401"},
      {"token's prefix", "/?subscriberId=alice&token=secret-", {}, "REFUSED 401"},
      {"token and more", "/?subscriberId=alice&token=secret-aa", {}, "REFUSED 401"},
      {"other scheme", "/?subscriberId=alice", {"--header", "Authorization: Basic secret-a"}, "REFUSED 401"},
      {"id not listed", "/?subscriberId=carol&token=secret-a", {}, "REFUSED 401"},
      {"header", "/?subscriberId=alice", {"--header", "Authorization: bearer secret-a"}, "OPEN"},
      {"query", "/?subscriberId=bob&token=secret-b", {}, "OPEN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visit(c.query, c.extra), c.first) << c.name;

  auto body = Client({"http", "http://127.0.0.1:" + std::to_string(port_) + "/?subscriberId=alice", "--header",
                      "Connection: Upgrade", "--header", "Upgrade: websocket", "--header",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "--header", "Sec-WebSocket-Version: 13"})
                  ->ReadAll();
  EXPECT_EQ(body, (std::vector<std::string>{"STATUS 401", "subscriber token missing or wrong"}));

  // A new file takes effect at the next SIGHUP.
  WriteTokens("alice secret-new\n");
  ASSERT_EQ(::raise(SIGHUP), 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Visit("/?subscriberId=alice&token=secret-a") == "OPEN" && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(Visit("/?subscriberId=alice&token=secret-a"), "REFUSED 401");
  EXPECT_EQ(Visit("/?subscriberId=alice&token=secret-new"), "OPEN");
  EXPECT_EQ(Visit("/?subscriberId=bob&token=secret-b"), "REFUSED 401");

  ASSERT_TRUE(queue_->Enqueue("FREQ", "after the visits"));
  StopServer();
  // Naming no type: a subscription to every type.
  const std::set<std::string> expected = {"subscriptions:* &Voltarine:alice", "subscriptions:* &Voltarine:bob"};
  EXPECT_EQ(SubscriptionKeys(), expected);
  EXPECT_EQ(SubscribersWithMessages(), (std::set<std::string>{"alice", "bob"}));
}

TEST_F(MessageServerLimitsTest, ATokensFileThatCannotBeReadStopsTheStart) {
  WriteTokens("alice secret-a extra\n");
  ServerSettings settings;
  settings.tokensFile = TokensPath();
  MessageServer server(settings);
  auto s = server.Start({}, 0, "Voltarine", kTypes, 100ms, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "subscriber tokens " + TokensPath() + " line 1: want \"subscriberId token\"");
  EXPECT_EQ(server.WaitForPort({}), 0);
}

TEST_F(MessageServerLimitsTest, OriginsListedByTheOperatorAreAllowedBesideTheSameOrigin) {
  ServerSettings settings;
  settings.allowedOrigins = "https://app.example, http://localhost:3000/,";
  StartServer(100ms, {}, settings);
  struct Case {
    std::string origin, first;
  };
  const std::vector<Case> cases = {
      {"https://app.example", "OPEN"},
      {"HTTP://LOCALHOST:3000", "OPEN"},
      {"http://127.0.0.1:" + std::to_string(port_), "OPEN"},
      {"https://app.example:8443", "REFUSED 403"},
      {"http://app.example", "REFUSED 403"},
      {"https://evil.example", "REFUSED 403"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visit("/?subscriberId=web", {"--origin", c.origin}), c.first) << c.origin;
}

TEST_F(MessageServerLimitsTest, SubscribersBeyondTheMaximumAreRefusedAndNothingIsWritten) {
  ServerSettings settings;
  settings.maxSubscribers = 2;
  StartServer(100ms, {}, settings);
  auto a = Client({"ws", Url("/?subscriberId=a&messageTypes=FREQ"), "--count", "1", "--timeout", "30"});
  auto b = Client({"ws", Url("/?subscriberId=b&messageTypes=FREQ"), "--count", "1", "--timeout", "30"});
  ASSERT_EQ(a->ReadLine(), "OPEN");
  ASSERT_EQ(b->ReadLine(), "OPEN");
  ASSERT_TRUE(WaitSubscriberCount(2));
  EXPECT_EQ(Visit("/?subscriberId=c&messageTypes=FREQ"), "REFUSED 503");
  // An id already connected is let in: it replaces its connection.
  auto again = Client({"ws", Url("/?subscriberId=a&messageTypes=FREQ"), "--count", "1", "--timeout", "30"});
  ASSERT_EQ(again->ReadLine(), "OPEN");
  EXPECT_TRUE(a->ReadLine().value_or("").starts_with("ENDED"));
  b.reset();  // gone without a word: its place comes free when the server sees it
  ASSERT_TRUE(WaitSubscriberCount(1));
  EXPECT_EQ(Visit("/?subscriberId=d&messageTypes=FREQ"), "OPEN");
  ASSERT_TRUE(queue_->Enqueue("FREQ", "for a"));
  auto msg = again->ReadLine();
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->ends_with(" for a")) << *msg;
  StopServer();
  EXPECT_EQ(SubscriptionKeys(), (std::set<std::string>{"subscriptions:FREQ &Voltarine:a",
                                                       "subscriptions:FREQ &Voltarine:b",
                                                       "subscriptions:FREQ &Voltarine:d"}));
}

// The reply to an upgrade request for id, read until the server closes the
// connection (or the deadline passes).
std::string ReplyTo(int fd, const std::string& request) {
  if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) return "(not written)";
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Ids are durable, so the number kept is capped: a new id beyond the cap is
// refused with a reason and nothing is written for it, while a known id is
// let in, connected or not, and after a restart too.
TEST_F(MessageServerLimitsTest, NewSubscriberIdsBeyondTheMaximumAreRefusedAndNothingIsWritten) {
  ServerSettings settings;
  settings.maxSubscriptions = 2;
  StartServer(100ms, {}, settings);
  for (const char* id : {"a", "b"}) {
    auto client = Client({"ws", Url(fmt::format("/?subscriberId={}&messageTypes=FREQ", id)), "--count", "1",
                          "--timeout", "30"});
    ASSERT_EQ(client->ReadLine(), "OPEN");
    WaitSubscribed(id);
  }
  ASSERT_TRUE(WaitSubscriberCount(0));  // both gone; their ids stay
  for (int round = 0; round < 2; ++round) {
    std::string reply = ReplyTo(Connect(), UpgradeRequest("c"));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
    EXPECT_NE(reply.find("too many subscriberIds: the server keeps at most 2"), std::string::npos) << reply;
    EXPECT_EQ(Visit("/?subscriberId=a&messageTypes=FREQ"), "OPEN");
    StopServer();
    EXPECT_EQ(SubscriptionKeys(), (std::set<std::string>{"subscriptions:FREQ &Voltarine:a",
                                                         "subscriptions:FREQ &Voltarine:b"}));
    EXPECT_EQ(testing::ReadAll(home() / "Voltarine" / "msg.db").count("seen:c"), 0u);
    if (round == 0) StartServer(100ms, {}, settings);  // the kept ids are read back
  }
}

TEST_F(MessageServerLimitsTest, ASecondConnectionWithAnIdReplacesTheFirst) {
  StartServer(50ms);
  auto first = Client({"ws", Url("/?subscriberId=twice&messageTypes=FREQ"), "--count", "2", "--timeout", "30"});
  ASSERT_EQ(first->ReadLine(), "OPEN");
  WaitSubscribed("twice");
  ASSERT_TRUE(queue_->Enqueue("FREQ", "one"));
  auto one = first->ReadLine();
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->ends_with(" one")) << *one;

  auto second = Client({"ws", Url("/?subscriberId=twice"), "--count", "2", "--timeout", "30"});
  ASSERT_EQ(second->ReadLine(), "OPEN");
  auto ended = first->ReadLine();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->starts_with("ENDED")) << *ended;
  EXPECT_NE(ended->find("4000"), std::string::npos) << *ended;
  EXPECT_NE(ended->find("replaced by a newer connection with the same subscriberId"), std::string::npos) << *ended;
  ASSERT_TRUE(WaitSubscriberCount(1));

  for (std::string payload : {"two", "three"}) ASSERT_TRUE(queue_->Enqueue("FREQ", payload));
  for (std::string payload : {"two", "three"}) {
    auto msg = second->ReadLine();
    ASSERT_TRUE(msg.has_value());
    EXPECT_TRUE(msg->ends_with(" " + payload)) << *msg;
  }
}

// A subscriber that stops reading: the writer meets its deadline and the
// connection is closed; the subscriber comes back with a new connection.
// What it lost is what the sockets held, plus the frame being written:
// counted here for a few message sizes and checked against that bound.
TEST_F(MessageServerLimitsTest, ASubscriberThatStopsReadingIsClosedAndLosesABoundedNumber) {
  ServerSettings settings;
  settings.writeDeadline = 500ms;
  StartServer(1ms, {}, settings);
  struct Case {
    std::size_t size;
    int messages;
  };
  const std::vector<Case> cases = {{200, 2000}, {2000, 500}, {20000, 100}, {200000, 30}};
  for (const auto& c : cases) {
    const std::string id = fmt::format("stall-{}", c.size);
    auto stalled = Client({"stall", Url("/?subscriberId=" + id + "&messageTypes=FREQ"), "--count", "3", "--rcvbuf",
                           "4096", "--hold", "60"});
    ASSERT_EQ(stalled->ReadLine(), "OPEN") << c.size;
    WaitSubscribed(id);
    for (int i = 0; i < c.messages; ++i) {
      ASSERT_TRUE(queue_->Enqueue("FREQ", fmt::format("{:06d}", i) + std::string(c.size - 6, 'x')));
    }
    std::vector<int> received;
    auto number = [](const std::string& line) { return std::stoi(line.substr(line.find(' ', 4) + 1, 6)); };
    for (int i = 0; i < 3; ++i) {
      auto line = stalled->ReadLine();
      ASSERT_TRUE(line && line->starts_with("MSG ")) << line.value_or("(nothing)");
      received.push_back(number(*line));
    }
    auto stalledLine = stalled->ReadLine();
    ASSERT_TRUE(stalledLine && stalledLine->starts_with("STALLED ")) << stalledLine.value_or("(nothing)");
    const std::size_t receiveBuffer = std::stoul(stalledLine->substr(8));
    ASSERT_TRUE(WaitSubscriberCount(0)) << c.size << ": the stalled subscriber is still connected";
    stalled.reset();  // it goes away without reading what its socket holds

    auto back = Client({"ws", Url("/?subscriberId=" + id), "--until-quiet", "3", "--timeout", "30"});
    ASSERT_EQ(back->ReadLine(), "OPEN");
    while (auto line = back->ReadLine()) {
      if (!line->starts_with("MSG ")) break;
      received.push_back(number(*line));
    }
    // At most once, in order: the first three, then a run lost, then the rest.
    const int lost = c.messages - static_cast<int>(received.size());
    ASSERT_GE(lost, 0);
    std::vector<int> expected = {0, 1, 2};
    for (int i = 3 + lost; i < c.messages; ++i) expected.push_back(i);
    EXPECT_EQ(received, expected) << c.size;
    // The bound: the frame being written, the server socket's send buffer
    // (the kernel doubles the setting and may queue one more segment of up
    // to 64 KiB on loopback), and the subscriber's receive buffer.
    const std::size_t held = 2 * settings.sendBufferBytes + 64 * 1024 + receiveBuffer;
    const int bound = 1 + static_cast<int>((held + c.size - 1) / c.size);
    EXPECT_LE(lost, bound) << c.size;
    std::cout << fmt::format("message of {} bytes: {} of {} lost (bound {}; receive buffer {})\n", c.size, lost,
                             c.messages, bound, receiveBuffer);
    RecordProperty(fmt::format("lost_{}", c.size), lost);
  }
}

// The run in a process of its own whose open-files limit is lowered to 256:
// hundreds of connections beyond it wait their turn, the queue goes on
// taking messages, and a subscriber is served once the others have met their
// deadlines.
TEST_F(MessageServerLimitsTest, MoreConnectionsThanDescriptorsLeaveTheRunServingAndIngesting) {
  ChildProcess run({VOLTARINE_SERVER_PROCESS, "256", "500", "500"});
  auto first = run.ReadLine();
  ASSERT_TRUE(first && first->starts_with("PORT ")) << first.value_or("(nothing)");
  port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));

  std::vector<int> fds;
  for (int i = 0; i < 600; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 1) {
      std::string request = UpgradeRequest(fmt::format("crowd-{}", i));
      ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    }
    fds.push_back(fd);
  }
  auto subscriber = Client({"ws", Url("/?subscriberId=patient&messageTypes=FREQ"), "--count", "1", "--timeout", "60"});
  EXPECT_EQ(subscriber->ReadLine(60s), "OPEN");
  auto msg = subscriber->ReadLine(60s);
  EXPECT_TRUE(msg && msg->ends_with(" tick")) << msg.value_or("(nothing)");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int fd : fds) {
    EXPECT_TRUE(WaitClosedByPeer(fd, deadline));
    ::close(fd);
  }
  run.CloseInput();  // the run ends
  EXPECT_EQ(run.ReadAll(), std::vector<std::string>{});
  EXPECT_EQ(run.Wait(), 0);
}

}  // namespace
}  // namespace voltarine::distribution
