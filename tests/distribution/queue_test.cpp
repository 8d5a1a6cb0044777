#include "distribution/queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/wait.h"

namespace voltarine::distribution {
namespace {

using testing::BigEndian;
using testing::ReadAll;

const std::vector<std::string> kTypes = {"BOALF", "FREQ", "PN"};
constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;  // 2023-11-14, 19 digits

// A clock the test sets by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kT0);
  QueueOption option() const {
    return ClockQueueOption([now = now] { return now->load(); });
  }
  void set(std::int64_t t) const { now->store(t); }
};

class QueueTest : public testing::HomeFixture {
 protected:
  std::shared_ptr<Queue> MakeQueue(std::vector<QueueOption> options = {}) {
    options.push_back(clock.option());
    auto q = NewQueue({}, "Voltarine", kTypes, std::move(options));
    EXPECT_TRUE(q.has_value());
    return *q;
  }
  std::shared_ptr<Queue> OpenQueue(std::vector<QueueOption> options = {}) {
    auto q = MakeQueue(std::move(options));
    auto s = q->Open();
    EXPECT_TRUE(s) << s.error().text();
    return q;
  }
  // Waits until everything enqueued so far can be taken (at once: nothing
  // is written per subscriber after Enqueue has returned).
  static void Settle(Queue& q) {
    ASSERT_TRUE(voltarine::testing::WaitUntil([&] { return q.FanOutBacklog() == 0; }))
        << q.FanOutBacklog() << " messages not fanned out";
  }
  // Everything the subscriber has been sent so far, stale items passed over.
  std::vector<std::string> Drain(Queue& q, const std::string& id) {
    Settle(q);
    std::vector<std::string> out;
    while (true) {
      auto p = q.DequeuePayload(id);
      if (!p) {
        if (p.error().Is(ErrStaleMessage())) continue;
        break;
      }
      out.push_back(*p);
    }
    return out;
  }
  std::filesystem::path folder() const { return home() / "Voltarine"; }

  ManualClock clock;
};

// The message once, with its log record; the subscription covers the
// messages from the next sequence on; a take writes the subscriber's cursor.
// Nothing is written per subscriber when a message is saved.
TEST_F(QueueTest, RecordsOnDiskFollowTheFormat) {
  auto q = OpenQueue();
  ASSERT_TRUE(q->Subscribe("sub1", {"FREQ"}));
  ASSERT_TRUE(q->Subscribe("sub2", {"FREQ"}));
  ASSERT_TRUE(q->Enqueue("FREQ", R"([{"a":"1"}])"));
  ASSERT_TRUE(q->Enqueue("FREQ", R"([{"a":"2"}])"));
  ASSERT_EQ(q->DequeuePayload("sub1").value_or("?"), R"([{"a":"1"}])");
  ASSERT_TRUE(q->Close());

  std::string key1 = std::to_string(kT0) + " FREQ", key2 = std::to_string(kT0 + 1) + " FREQ";
  std::map<std::string, std::string> msg = {
      {key1, R"([{"a":"1"}])"},
      {key2, R"([{"a":"2"}])"},
      {"cursor:sub1", BigEndian(1)},
      {"log:" + BigEndian(1), key1},
      {"log:" + BigEndian(2), key2},
      {"seen:sub1", std::to_string(kT0)},
      {"seen:sub2", std::to_string(kT0)},
      {"subscriptions:FREQ &Voltarine:sub1", BigEndian(1)},
      {"subscriptions:FREQ &Voltarine:sub2", BigEndian(1)},
  };
  EXPECT_EQ(ReadAll(folder() / "msg.db"), msg);
  EXPECT_FALSE(std::filesystem::exists(folder() / "subs.db"));
}

TEST_F(QueueTest, SubscriberGetsItsTypesInEnqueueOrder) {
  auto q = OpenQueue();
  ASSERT_TRUE(q->Enqueue("FREQ", "before subscription"));
  ASSERT_TRUE(q->Subscribe("sub1", {"FREQ", "PN", "NOT_SERVED"}));
  ASSERT_TRUE(q->Subscribe("sub2", {"PN"}));
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"PN", "p1"}, {"FREQ", "f1"}, {"BOALF", "b1"}, {"PN", "p2"}, {"FREQ", "f2"}};
  for (const auto& [type, payload] : sent) {
    clock.set(clock.now->load() + 1000);
    ASSERT_TRUE(q->Enqueue(type, payload));
  }
  EXPECT_EQ(Drain(*q, "sub1"), (std::vector<std::string>{"p1", "f1", "p2", "f2"}));
  EXPECT_EQ(Drain(*q, "sub2"), (std::vector<std::string>{"p1", "p2"}));
}

// A queue open to every type (the IRIS datasets are not known in advance):
// a subscriber who names no type gets every message once, whatever its type,
// even one also named; one who names types gets only those.
TEST_F(QueueTest, QueueOpenToEveryTypeServesTypesNotKnownInAdvance) {
  auto made = NewQueue({}, "Voltarine", {}, {clock.option()});
  ASSERT_TRUE(made);
  auto q = *made;
  ASSERT_TRUE(q->Open());
  ASSERT_TRUE(q->Subscribe("all", {}));
  ASSERT_TRUE(q->Subscribe("all-and-boalf", {}));
  ASSERT_TRUE(q->Subscribe("all-and-boalf", {"BOALF"}));
  ASSERT_TRUE(q->Subscribe("boalf", {"BOALF"}));
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"BOALF", "b1"}, {"FREQ", "f1"}, {"NEWSET", "n1"}, {"BOALF", "b2"}};
  for (const auto& [type, payload] : sent) {
    clock.set(clock.now->load() + 1000);
    ASSERT_TRUE(q->Enqueue(type, payload));
  }
  const std::vector<std::string> every{"b1", "f1", "n1", "b2"};
  EXPECT_EQ(Drain(*q, "all"), every);
  EXPECT_EQ(Drain(*q, "all-and-boalf"), every);
  EXPECT_EQ(Drain(*q, "boalf"), (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(QueueTest, TypeNobodySubscribedToIsSavedButQueuedNowhere) {
  auto q = OpenQueue();
  ASSERT_TRUE(q->Subscribe("sub1", {"FREQ"}));
  ASSERT_TRUE(q->Enqueue("BOALF", "b"));
  Settle(*q);
  auto none = q->DequeuePayload("sub1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "error retrieving next message id for subscriber sub1: no message is waiting");
  EXPECT_EQ(q->HasPending("sub1"), false);
  ASSERT_TRUE(q->Close());
  EXPECT_EQ(ReadAll(folder() / "msg.db").at(std::to_string(kT0) + " BOALF"), "b");
  for (const auto& [k, v] : ReadAll(folder() / "msg.db")) EXPECT_FALSE(k.starts_with("cursor:")) << k;
}

// A message the cleanup deleted before the subscriber took it is passed
// over: the next take gives the next message.
TEST_F(QueueTest, DeletedMessageIsPassedOver) {
  auto q = OpenQueue({TTLInSecondsQueueOption(0)});
  ASSERT_TRUE(q->Subscribe("sub1", {"FREQ"}));
  ASSERT_TRUE(q->Enqueue("FREQ", "old"));
  ASSERT_EQ(q->PendingTotal(), std::optional<std::uint64_t>(1));
  ASSERT_TRUE(q->Vacuum());
  EXPECT_EQ(q->HasPending("sub1"), false);
  EXPECT_EQ(q->PendingTotal(), std::optional<std::uint64_t>(0));
  clock.set(kT0 + 5);
  ASSERT_TRUE(q->Enqueue("FREQ", "new"));
  EXPECT_EQ(q->DequeuePayload("sub1").value_or("?"), "new");
  EXPECT_EQ(q->HasPending("sub1"), false);
}

TEST_F(QueueTest, CutoffDeletesMessagesAtOrBeforeIt) {
  auto q = OpenQueue({TTLInSecondsQueueOption(10)});
  ASSERT_TRUE(q->Subscribe("sub1", {"FREQ"}));
  ASSERT_TRUE(q->Enqueue("FREQ", "at cutoff"));
  clock.set(kT0 + 1);
  ASSERT_TRUE(q->Enqueue("FREQ", "one ns later"));
  ASSERT_TRUE(q->Subscribe("sub1", {}));  // subscription records must survive
  Settle(*q);  // a close leaves the fan-out's backlog pending on disk
  clock.set(kT0 + 10'000'000'000);
  ASSERT_TRUE(q->Vacuum());
  ASSERT_TRUE(q->Close());
  auto msg = ReadAll(folder() / "msg.db");
  EXPECT_EQ(msg.count(std::to_string(kT0) + " FREQ"), 0u);
  EXPECT_EQ(msg.at(std::to_string(kT0 + 1) + " FREQ"), "one ns later");
  EXPECT_EQ(msg.at("seen:sub1"), std::to_string(kT0 + 1));  // seen after the cutoff: kept
  // The log record goes with its message; the log goes on after the last one deleted.
  EXPECT_EQ(msg.count("log:" + BigEndian(1)), 0u);
  EXPECT_EQ(msg.at("log:" + BigEndian(2)), std::to_string(kT0 + 1) + " FREQ");
  EXPECT_EQ(msg.at("log-deleted-to"), BigEndian(1));
  EXPECT_EQ(msg.size(), 1u + kTypes.size() + 1u + 2u);
}

TEST_F(QueueTest, EverythingSurvivesCloseAndReopen) {
  auto q = OpenQueue();
  ASSERT_TRUE(q->Subscribe("sub1", {"FREQ"}));
  for (auto p : {"1", "2", "3"}) ASSERT_TRUE(q->Enqueue("FREQ", p));
  Settle(*q);
  EXPECT_EQ(q->DequeuePayload("sub1").value_or("?"), "1");
  ASSERT_TRUE(q->Close());
  q.reset();

  auto again = OpenQueue();
  ASSERT_TRUE(again->Enqueue("FREQ", "4"));  // the subscription is still there
  EXPECT_EQ(Drain(*again, "sub1"), (std::vector<std::string>{"2", "3", "4"}));
}

// The backlog counts items per sub-queue (a message for two subscribers is
// two items), follows every addition and taking, and survives a reopen.
TEST_F(QueueTest, PendingTotalFollowsTheSubQueues) {
  auto q = OpenQueue();
  EXPECT_EQ(q->PendingTotal(), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(q->Subscribe("sub1", {"FREQ", "PN"}));
  ASSERT_TRUE(q->Subscribe("sub2", {"PN"}));
  ASSERT_TRUE(q->Enqueue("FREQ", "f1"));
  ASSERT_TRUE(q->Enqueue("PN", "p1"));
  ASSERT_TRUE(q->Enqueue("PN", "p1", "ID:1"));
  ASSERT_TRUE(q->Enqueue("PN", "p1 again", "ID:1"));  // a redelivery adds nothing
  Settle(*q);
  EXPECT_EQ(q->PendingTotal(), std::optional<std::uint64_t>(5));
  ASSERT_TRUE(q->DequeuePayload("sub2"));
  EXPECT_EQ(q->PendingTotal(), std::optional<std::uint64_t>(4));
  ASSERT_TRUE(q->Close());
  EXPECT_EQ(q->PendingTotal(), std::nullopt);
  q.reset();
  EXPECT_EQ(OpenQueue()->PendingTotal(), std::optional<std::uint64_t>(4));
}

// A connected id is kept by the cleanup for as long as its handle lives,
// wherever the handle was moved; a moved-from handle keeps nothing and
// releases nothing.
TEST_F(QueueTest, AConnectedIdIsKeptWhileItsHandleLivesWhereverItWasMoved) {
  auto q = OpenQueue({TTLInSecondsQueueOption(0)});
  for (const char* id : {"kept", "gone"}) {
    ASSERT_TRUE(q->AdmitSubscriberId(id));
    ASSERT_TRUE(q->Subscribe(id, {"FREQ"}));
  }
  clock.set(kT0 + 1);
  {
    std::optional<ConnectedSubscriber> first(q->MarkConnected("kept"));
    ConnectedSubscriber moved = std::move(*first);
    first.reset();  // moved from: the id stays connected
    ASSERT_TRUE(q->Vacuum());
    EXPECT_EQ(q->KnownSubscriberIds(), 1u) << "only the connected id survives a time-to-live of 0";
  }
  clock.set(kT0 + 2);
  ASSERT_TRUE(q->Vacuum());
  EXPECT_EQ(q->KnownSubscriberIds(), 0u) << "the id outlived its last handle";
}

// The ids a queue keeps are capped; the cleanup removes those without a
// connection not seen for longer than the time-to-live, with their records
// and sub-queues. A connected id is written seen by each cleanup, so it
// survives a reopen that comes after its connection.
TEST_F(QueueTest, SubscriberIdsAreCappedAndThoseNotSeenForTheTimeToLiveAreRemoved) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  auto q = OpenQueue({TTLInSecondsQueueOption(100), MaxSubscriberIdsQueueOption(3)});
  for (const char* id : {"old", "recent", "online"}) {
    EXPECT_TRUE(q->AdmitSubscriberId(id)) << id;
    ASSERT_TRUE(q->Subscribe(id, {"FREQ"}));
  }
  std::optional<ConnectedSubscriber> online(q->MarkConnected("online"));
  EXPECT_TRUE(q->AdmitSubscriberId("recent"));  // known: always let in
  EXPECT_FALSE(q->AdmitSubscriberId("new"));    // a fourth id
  clock.set(kT0 + 60 * kSecond);
  for (const char* payload : {"m1", "m2"}) ASSERT_TRUE(q->Enqueue("FREQ", payload));
  ASSERT_TRUE(q->Subscribe("recent", {"FREQ"}));  // back again
  Settle(*q);
  EXPECT_EQ(q->PendingTotal(), std::optional<std::uint64_t>(6));

  clock.set(kT0 + 101 * kSecond);  // "old" was last seen more than 100 s ago
  ASSERT_TRUE(q->Vacuum());
  EXPECT_EQ(q->KnownSubscriberIds(), 2u);
  EXPECT_EQ(q->PendingTotal(), std::optional<std::uint64_t>(4));
  EXPECT_TRUE(q->AdmitSubscriberId("new"));  // room again
  ASSERT_TRUE(q->Enqueue("FREQ", "m3"));
  EXPECT_EQ(Drain(*q, "recent"), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_TRUE(Drain(*q, "old").empty());
  online.reset();
  ASSERT_TRUE(q->Close());

  auto msg = ReadAll(folder() / "msg.db");
  for (const auto& [k, v] : msg) EXPECT_EQ(k.find("old"), std::string::npos) << k;
  EXPECT_EQ(msg.count("seen:new"), 0u);  // admitted, never subscribed: nothing written
  EXPECT_EQ(msg.at("seen:recent"), std::to_string(kT0 + 60 * kSecond));
  EXPECT_EQ(msg.at("seen:online"), std::to_string(kT0 + 101 * kSecond));
  EXPECT_FALSE(std::filesystem::exists(folder() / "subs.db"));

  // Reopened 60 s later: "recent" (seen at 60 s) is past the time-to-live,
  // "online" (seen by the cleanup at 101 s) is not.
  q.reset();
  clock.set(kT0 + 161 * kSecond);
  auto again = OpenQueue({TTLInSecondsQueueOption(100), MaxSubscriberIdsQueueOption(3)});
  EXPECT_EQ(again->KnownSubscriberIds(), 2u);
  ASSERT_TRUE(again->Vacuum());
  EXPECT_EQ(again->KnownSubscriberIds(), 1u);
  ASSERT_TRUE(again->Enqueue("FREQ", "m4"));
  // m1 and m2 are past the time-to-live too.
  EXPECT_EQ(Drain(*again, "online"), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_TRUE(Drain(*again, "recent").empty());
}

TEST_F(QueueTest, SecondOpenOfTheSameFoldersFails) {
  auto first = OpenQueue();
  auto second = MakeQueue();
  EXPECT_FALSE(second->Open());
  EXPECT_FALSE(second->isOpen());
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(second->Open());
}

TEST_F(QueueTest, FailedOpenReleasesTheMessageStore) {
  // The subscriber store is held elsewhere: Open fails, and once it is
  // released a new Open works (the message store was not left locked).
  std::filesystem::create_directories(folder() / "subs.db");
  leveldb::DB* raw = nullptr;
  leveldb::Options options;
  options.create_if_missing = true;
  ASSERT_TRUE(leveldb::DB::Open(options, (folder() / "subs.db").string(), &raw).ok());
  std::unique_ptr<leveldb::DB> holder(raw);
  auto q = MakeQueue();
  EXPECT_FALSE(q->Open());
  holder.reset();
  EXPECT_TRUE(q->Open());
}

TEST_F(QueueTest, SubscriberIdHoldingTheSeparatorGetsItsOwnMessages) {
  auto q = OpenQueue();
  const std::string tricky = "a &Voltarine:b";
  ASSERT_TRUE(q->Subscribe(tricky, {"FREQ"}));
  ASSERT_TRUE(q->Subscribe("a", {"PN"}));
  ASSERT_TRUE(q->Enqueue("FREQ", "f"));
  EXPECT_EQ(Drain(*q, tricky), (std::vector<std::string>{"f"}));
  EXPECT_TRUE(Drain(*q, "a").empty());
}

TEST_F(QueueTest, EqualOrEarlierClockReadingsStillGiveUniqueKeys) {
  auto q = OpenQueue();
  ASSERT_TRUE(q->Subscribe("sub1", {"FREQ"}));
  ASSERT_TRUE(q->Enqueue("FREQ", "first"));
  ASSERT_TRUE(q->Enqueue("FREQ", "same clock"));
  clock.set(kT0 - 1000);
  ASSERT_TRUE(q->Enqueue("FREQ", "clock stepped back"));
  EXPECT_EQ(Drain(*q, "sub1"), (std::vector<std::string>{"first", "same clock", "clock stepped back"}));
  ASSERT_TRUE(q->Close());
  auto msg = ReadAll(folder() / "msg.db");
  EXPECT_EQ(msg.at(std::to_string(kT0) + " FREQ"), "first");
  EXPECT_EQ(msg.at(std::to_string(kT0 + 1) + " FREQ"), "same clock");
  EXPECT_EQ(msg.at(std::to_string(kT0 + 2) + " FREQ"), "clock stepped back");
}

TEST_F(QueueTest, SubscriptionsGrowAndUnsubscribeRemovesOnlyWhatIsNamed) {
  auto q = OpenQueue();
  ASSERT_TRUE(q->Subscribe("sub1", {}));
  ASSERT_TRUE(q->Unsubscribe("sub1", {}));  // deletes nothing
  ASSERT_TRUE(q->Enqueue("BOALF", "b1"));
  ASSERT_TRUE(q->Unsubscribe("sub1", {"BOALF"}));
  ASSERT_TRUE(q->Enqueue("BOALF", "b2"));
  ASSERT_TRUE(q->Enqueue("PN", "p"));
  EXPECT_EQ(Drain(*q, "sub1"), (std::vector<std::string>{"b1", "p"}));
  ASSERT_TRUE(q->Close());
  auto msg = ReadAll(folder() / "msg.db");
  EXPECT_EQ(msg.count("subscriptions:BOALF &Voltarine:sub1"), 0u);
  EXPECT_EQ(msg.count("subscriptions:FREQ &Voltarine:sub1"), 1u);
  EXPECT_EQ(msg.count("subscriptions:PN &Voltarine:sub1"), 1u);
}

TEST_F(QueueTest, OperationsNeedTheRightState) {
  auto q = MakeQueue();
  const std::vector<std::pair<const char*, std::function<Status()>>> needOpen = {
      {"Close", [&] { return q->Close(); }},
      {"Enqueue", [&] { return q->Enqueue("FREQ", "x"); }},
      {"DequeuePayload", [&] {
         auto p = q->DequeuePayload("sub1");
         return p ? Ok() : Status(Fail(p.error()));
       }},
      {"Subscribe", [&] { return q->Subscribe("sub1", {}); }},
      {"Unsubscribe", [&] { return q->Unsubscribe("sub1", {"FREQ"}); }},
      {"Vacuum", [&] { return q->Vacuum(); }},
  };
  for (int round = 0; round < 2; ++round) {  // built, then closed
    for (const auto& [name, op] : needOpen) {
      auto s = op();
      ASSERT_FALSE(s) << name;
      EXPECT_EQ(s.error().text(), "queue was not opened yet") << name;
    }
    ASSERT_TRUE(q->Open());
    auto busy = q->Clear();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "the queue is still open. Close it first");
    ASSERT_TRUE(q->Close());
  }
  EXPECT_TRUE(std::filesystem::exists(folder() / "msg.db"));
  ASSERT_TRUE(q->Clear());
  EXPECT_FALSE(std::filesystem::exists(folder() / "msg.db"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "subs.db"));
  EXPECT_TRUE(q->Clear());  // missing folders are no failure
}

TEST_F(QueueTest, OptionsApplyInOrder) {
  auto defaults = MakeQueue();
  EXPECT_EQ(defaults->timeToLiveInSeconds(), 21600u);
  EXPECT_EQ(defaults->cleanupInterval(), std::chrono::hours(1));
  auto q = MakeQueue({TTLInSecondsQueueOption(5), CleanupIntervalQueueOption(std::chrono::seconds(2)),
                      TTLInSecondsQueueOption(7)});
  EXPECT_EQ(q->timeToLiveInSeconds(), 7u);
  EXPECT_EQ(q->cleanupInterval(), std::chrono::seconds(2));
}

TEST_F(QueueTest, NonPositiveCleanupIntervalStillOpensAndCleansUp) {
  // The real clock, counting its readings: after the message is saved, only
  // the cleanup reads it, once at the start of each run.
  auto readings = std::make_shared<std::atomic<int>>(0);
  auto countingClock = ClockQueueOption([readings] {
    ++*readings;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  });
  auto q = NewQueue({}, "Voltarine", kTypes, {CleanupIntervalQueueOption(std::chrono::nanoseconds(0)),
                                              TTLInSecondsQueueOption(0), countingClock});
  ASSERT_TRUE(q);
  auto queue = *q;
  ASSERT_TRUE(queue->Open());
  // Connected while it reads: with a time-to-live of 0 an id without a
  // connection would be removed by the same cleanup.
  const ConnectedSubscriber connected = queue->MarkConnected("sub1");
  ASSERT_TRUE(queue->Subscribe("sub1", {"FREQ"}));
  ASSERT_TRUE(queue->Enqueue("FREQ", "soon gone"));
  Settle(*queue);
  // The substitute interval is one second. The first run that starts after
  // the save deletes the message; the run after it starts once it is over.
  const int saved = readings->load();
  EXPECT_TRUE(voltarine::testing::WaitUntil([&] { return readings->load() >= saved + 2; }));
  EXPECT_EQ(queue->HasPending("sub1"), false);
  EXPECT_FALSE(queue->DequeuePayload("sub1"));
  EXPECT_TRUE(queue->Close());
}

TEST_F(QueueTest, HomeFolderIsRequired) {
  ::unsetenv("HOME");
  auto q = MakeQueue();
  auto s = q->Open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "$HOME is not defined");
}

}  // namespace
}  // namespace voltarine::distribution
