#include "core/channel.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace voltarine {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

TEST(ChannelTest, RendezvousSendWaitsForTheReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return ch.size() == 1; }));  // the sender's value is on offer
  std::this_thread::sleep_for(20ms);  // time passing without a taker is the behaviour under test
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, BoundedSendWaitsOnlyWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> third{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(3));
    third = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return ch.size() == 3; }));  // two buffered, the third on offer
  std::this_thread::sleep_for(20ms);  // time passing without room is the behaviour under test
  EXPECT_FALSE(third.load());
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
}

TEST(ChannelTest, CloseKeepsBufferedValuesAndFailsWaitingSenders) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread sender([&] { EXPECT_FALSE(ch.Send(2)); });
  EXPECT_TRUE(WaitUntil([&] { return ch.size() == 2; }));  // the sender waits for room
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.Send(3));
}

TEST(ChannelTest, StopTokenEndsWaits) {
  Channel<int> empty(0), full(0);
  std::stop_source stop;
  std::thread receiver([&] { EXPECT_EQ(empty.Receive(stop.get_token()), std::nullopt); });
  std::thread sender([&] { EXPECT_FALSE(full.Send(1, stop.get_token())); });
  EXPECT_TRUE(WaitUntil([&] { return full.size() == 1; }));  // the sender waits for a taker
  // A waiting receiver shows nowhere; one that has not begun to wait yet
  // sees the stop at once, with the same outcome.
  stop.request_stop();
  receiver.join();
  sender.join();
  std::optional<int> v;
  EXPECT_EQ(full.TryReceive(v), ReceiveState::kEmpty);  // the withdrawn value is gone
}

TEST(ChannelTest, SendUntilGivesUpAtDeadlineAndWithdrawsTheValue) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.SendUntil(1, std::chrono::steady_clock::now() + 20ms));
  std::optional<int> v;
  EXPECT_EQ(ch.TryReceive(v), ReceiveState::kEmpty);
}

// A channel that shows when a WaitAny has registered with it, which it does
// before it looks for a ready channel and waits.
class WatchedChannel : public Channel<int> {
 public:
  using Channel<int>::Channel;
  void AddWaiter(channel_detail::Waiter* w) {
    Channel<int>::AddWaiter(w);
    watched = true;
  }
  std::atomic<bool> watched{false};
};

TEST(ChannelTest, WaitAnyPicksTheReadyChannelAndHasNoPriority) {
  Channel<int> a(1);
  WatchedChannel b(1);
  std::thread later([&] {
    EXPECT_TRUE(WaitUntil([&] { return b.watched.load(); }));
    b.Send(5);
  });
  EXPECT_EQ(WaitAny(std::stop_token{}, a, b), 1u);
  later.join();
  ASSERT_TRUE(a.TrySend(1));
  int picks[2] = {0, 0};
  for (int i = 0; i < 400; ++i) picks[WaitAny(std::stop_token{}, a, b)]++;
  EXPECT_GT(picks[0], 100);
  EXPECT_GT(picks[1], 100);
}

TEST(ChannelTest, WaitAnySeesARendezvousSenderAndAClose) {
  Channel<int> a(0);
  Channel<bool> b(0);
  std::thread sender([&] { EXPECT_TRUE(a.Send(9)); });
  ASSERT_EQ(WaitAny(std::stop_token{}, a, b), 0u);
  std::optional<int> v;
  EXPECT_EQ(a.TryReceive(v), ReceiveState::kValue);
  EXPECT_EQ(v, 9);
  sender.join();
  b.Close();
  EXPECT_EQ(WaitAny(std::stop_token{}, a, b), 1u);
  std::stop_source stop;
  stop.request_stop();
  Channel<int> c(0);
  EXPECT_EQ(WaitAny(stop.get_token(), c), 1u);
}

}  // namespace
}  // namespace voltarine
