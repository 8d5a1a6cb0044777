// The BMRS connection against the real local ActiveMQ broker
// (scripts/services start activemq): login with the scripting key, durable
// subscriptions across reconnections, ACK and NACK, DISCONNECT's receipt,
// heart-beats. Each test uses its own client id and topic, since tests run
// in parallel against one broker.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bmrs/bmrs_connection.h"
#include "bmrs/stomp_publisher.h"
#include "core/channel.h"
#include "support/services.h"

namespace voltarine::bmrs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + "-" + std::to_string(rng() % 1000000000000ULL);
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VOLTARINE_SERVICE_VAR(host, "VOLTARINE_BROKER_HOST");
    VOLTARINE_SERVICE_VAR(port, "VOLTARINE_BROKER_PORT");
    VOLTARINE_SERVICE_VAR(key, "VOLTARINE_BROKER_KEY");
    VOLTARINE_SERVICE_VAR(ca, "VOLTARINE_TEST_CA");
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    config_.BmrsHost = host;
    config_.BmrsPort = static_cast<std::uint16_t>(std::stoi(port));
    config_.BmrsUsername = key;
    config_.BmrsPassword = key;
    config_.BmrsTopic = "/topic/" + Unique("bmrsTopic.test");
    config_.ClientId = Unique("client");
    config_.HeartbeatInSeconds = 240;
  }

  // Publishes persistent messages to the test's topic and waits for the
  // broker's receipt of the last one.
  void Publish(const std::vector<std::string>& bodies, const Headers& extra = {}) {
    auto tls = TlsConnection::Dial(config_.BmrsHost, config_.BmrsPort);
    ASSERT_TRUE(tls) << tls.error().text();
    voltarine::testing::StompPublisher::Options options;
    options.login = options.passcode = config_.BmrsUsername;
    auto stomp = voltarine::testing::StompPublisher::Connect(*tls, options);
    ASSERT_TRUE(stomp) << stomp.error().text();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      Frame send{"SEND", {{"destination", config_.BmrsTopic}, {"persistent", "true"}, {"type", "FREQ"}}, bodies[i]};
      for (const auto& h : extra) send.headers.push_back(h);
      ASSERT_TRUE((*stomp)->Send(send, i + 1 == bodies.size() ? 10s : 0s));
    }
    ASSERT_TRUE((*stomp)->Disconnect());
  }

  // Registers the durable subscriber and leaves.
  void RegisterDurableSubscriber() {
    BmrsConnection bmrs;
    ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
    bmrs.Close();
  }

  // Waits up to `wait` for the next message; nullptr when none came.
  static std::shared_ptr<const Message> NextWithin(Subscription& sub, std::chrono::milliseconds wait) {
    std::stop_source stop;
    std::jthread timer([&](std::stop_token cancelled) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, cancelled, wait, [] { return false; });  // ends at the wait or when Next is done
      stop.request_stop();
    });
    return sub.Next(stop.get_token());
  }

  Config config_;
};

TEST_F(BrokerTest, ConnectsWithTheScriptingKeyAndDisconnectGetsItsReceipt) {
  BmrsConnection bmrs;
  auto s = bmrs.ConnectToBmrs(config_);
  ASSERT_TRUE(s) << s.error().text();
  auto stomp = bmrs.stompConnection();
  EXPECT_EQ(stomp->version(), "1.2");
  EXPECT_TRUE(stomp->Disconnect(5s));  // RECEIPT arrived within the wait
  EXPECT_FALSE(stomp->connected());
}

TEST_F(BrokerTest, WrongKeyFailsWithTheQueueErrorWithoutQuotingTheKey) {
  config_.BmrsUsername = config_.BmrsPassword = "not-the-key";
  BmrsConnection bmrs;
  auto s = bmrs.ConnectToBmrs(config_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("failed to connect to BMRS Queue: "));
  // The broker quotes the login it refused; the key is masked.
  EXPECT_THAT(s.error().text(), HasSubstr("[xxxxx]"));
  EXPECT_THAT(s.error().text(), Not(HasSubstr("not-the-key")));
  EXPECT_FALSE(bmrs.stompConnection());
}

TEST_F(BrokerTest, DurableSubscriberGetsWhatWasPublishedWhileAwayInOrder) {
  RegisterDurableSubscriber();
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) bodies.push_back("<msg n=\"" + std::to_string(i) + "\"/>");
  Publish(bodies);

  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
  auto sub = bmrs.subscription();
  for (const auto& expected : bodies) {
    auto m = NextWithin(*sub, 10s);
    ASSERT_TRUE(m) << "missing " << expected;
    ASSERT_FALSE(m->error) << m->error->text();
    EXPECT_EQ(m->body, expected);
    EXPECT_EQ(m->Header("type"), "FREQ");
    EXPECT_FALSE(m->Header("message-id").empty());
    EXPECT_TRUE(m->Ack());
  }
  bmrs.Close();

  // Acknowledged messages do not come back.
  BmrsConnection again;
  ASSERT_TRUE(again.ConnectToBmrs(config_));
  EXPECT_EQ(NextWithin(*again.subscription(), 1500ms), nullptr);
  again.Close();
}

TEST_F(BrokerTest, UnacknowledgedMessageComesBackAfterReconnectAcknowledgedOneDoesNot) {
  RegisterDurableSubscriber();
  Publish({"first", "second"});
  std::string secondId;
  {
    BmrsConnection bmrs;
    ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
    auto first = NextWithin(*bmrs.subscription(), 10s);
    auto second = NextWithin(*bmrs.subscription(), 10s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "first");
    EXPECT_EQ(second->body, "second");
    secondId = std::string(second->Header("message-id"));
    EXPECT_TRUE(first->Ack());
    bmrs.Close();  // second is never acknowledged
  }
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
  auto back = NextWithin(*bmrs.subscription(), 10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "second");
  EXPECT_EQ(back->Header("message-id"), secondId);
  EXPECT_TRUE(back->Ack());
  EXPECT_EQ(NextWithin(*bmrs.subscription(), 1000ms), nullptr);
  bmrs.Close();
}

TEST_F(BrokerTest, AcknowledgementFromAnotherThreadWhileTheReaderWaits) {
  RegisterDurableSubscriber();
  std::vector<std::string> bodies;
  for (int i = 0; i < 50; ++i) bodies.push_back("body-" + std::to_string(i));
  Publish(bodies);

  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
  Channel<std::shared_ptr<const Message>> toLoader(10);
  std::jthread receiver([&](std::stop_token stop) {
    auto sub = bmrs.subscription();
    while (auto m = sub->Next(stop)) {
      if (!toLoader.Send(m, stop)) break;
    }
    toLoader.Close();
  });
  std::vector<std::string> got;
  while (got.size() < bodies.size()) {
    auto m = toLoader.Receive();
    ASSERT_TRUE(m);
    ASSERT_FALSE((*m)->error);
    got.push_back((*m)->body);
    ASSERT_TRUE((*m)->Ack());
  }
  EXPECT_EQ(got, bodies);
  bmrs.Close();  // ends the receiver's delivery
  receiver.join();

  BmrsConnection again;
  ASSERT_TRUE(again.ConnectToBmrs(config_));
  EXPECT_EQ(NextWithin(*again.subscription(), 1500ms), nullptr);
  again.Close();
}

TEST_F(BrokerTest, NackIsAcceptedAndTheMessageGoesToTheDeadLetterQueue) {
  RegisterDurableSubscriber();
  const std::string body = Unique("nacked");
  const std::string tag = Unique("t");
  Publish({body}, {{"voltarinetag", tag}});
  {
    BmrsConnection bmrs;
    ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
    auto m = NextWithin(*bmrs.subscription(), 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, body);
    EXPECT_TRUE(m->Nack());
    bmrs.Close();
  }
  // Not delivered again to the subscriber...
  {
    BmrsConnection bmrs;
    ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
    EXPECT_EQ(NextWithin(*bmrs.subscription(), 1500ms), nullptr);
    bmrs.Close();
  }
  // ...but kept in ActiveMQ.DLQ. The queue is shared by every test on this
  // broker and is only a sink: what is ahead of ours is acknowledged (a
  // selector does not help, ActiveMQ pages in only the first few hundred
  // messages of a queue when matching selectors).
  auto tls = TlsConnection::Dial(config_.BmrsHost, config_.BmrsPort);
  ASSERT_TRUE(tls);
  ConnectOptions options;
  options.login = options.passcode = config_.BmrsUsername;
  auto stomp = StompConnection::Connect(*tls, options);
  ASSERT_TRUE(stomp);
  auto dlq = (*stomp)->Subscribe("/queue/ActiveMQ.DLQ", "client-individual", "dlq");
  ASSERT_TRUE(dlq);
  bool found = false;
  int skipped = 0;
  while (auto m = NextWithin(**dlq, 10s)) {
    EXPECT_TRUE(m->Ack());
    if (m->body == body) {
      found = true;
      EXPECT_EQ(m->Header("voltarinetag"), tag);
      break;
    }
    ++skipped;
  }
  EXPECT_TRUE(found) << "after " << skipped << " other dead letters";
  EXPECT_TRUE((*stomp)->Disconnect());
}

// What the broker says to a client that comes back with the same client id
// right after its connection broke, and that the retry the receiver makes
// three seconds later succeeds.
TEST_F(BrokerTest, ReconnectWithTheSameClientIdRightAfterABreak) {
  BmrsConnection old;
  ASSERT_TRUE(old.ConnectToBmrs(config_));
  old.stompConnection()->Close();  // the connection breaks: no DISCONNECT

  BmrsConnection fresh;
  auto immediate = fresh.ConnectToBmrs(config_);
  std::cout << "[ broker ] immediate reconnect: " << (immediate ? "accepted" : immediate.error().text()) << "\n";
  if (!immediate) {
    EXPECT_THAT(immediate.error().text(), StartsWith("failed to connect to BMRS Queue: "));
    std::this_thread::sleep_for(3s);  // the receiver's own delay before it reconnects: the behaviour under test
    auto later = fresh.ConnectToBmrs(config_);
    ASSERT_TRUE(later) << later.error().text();
  }
  EXPECT_TRUE(fresh.stompConnection()->connected());
  fresh.Close();
}

// A second live connection with the same client id is refused by the broker;
// ConnectToBmrs on the same record closes the old one first, so it is not.
TEST_F(BrokerTest, ReconnectOnTheSameRecordReplacesALiveConnection) {
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
  auto oldSub = bmrs.subscription();
  BmrsConnection intruder;
  auto refused = intruder.ConnectToBmrs(config_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), StartsWith("failed to connect to BMRS Queue: "));

  auto s = bmrs.ConnectToBmrs(config_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(oldSub->Next({}), nullptr);
  bmrs.Close();
}

// Heart-beats of a few seconds for about a minute against the real broker:
// the 5-second margin must not report a healthy broker as silent.
TEST_F(BrokerTest, ShortHeartbeatsForAMinuteGiveNoFalseReadTimeout) {
  config_.HeartbeatInSeconds = 2;
  BmrsConnection bmrs;
  ASSERT_TRUE(bmrs.ConnectToBmrs(config_));
  auto stomp = bmrs.stompConnection();
  auto timing = stomp->heartbeat();
  std::cout << "[ broker ] heart-beat: send every " << timing.sendEvery.count() << " ms, read timeout "
            << timing.readTimeout.count() << " ms\n";
  EXPECT_GT(timing.readTimeout.count(), 0);
  EXPECT_GT(timing.sendEvery.count(), 0);
  auto m = NextWithin(*bmrs.subscription(), 60s);
  if (m) ADD_FAILURE() << "unexpected delivery: " << (m->error ? m->error->text() : m->body);
  std::cout << "[ broker ] heart-beats received in a minute: " << stomp->heartbeatsReceived() << "\n";
  EXPECT_GE(stomp->heartbeatsReceived(), 10u);
  EXPECT_TRUE(stomp->connected());
  bmrs.Close();
}

}  // namespace
}  // namespace voltarine::bmrs
