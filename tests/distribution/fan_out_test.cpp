// The queue's fan-out after Enqueue has returned: every subscriber gets
// every message of its types once, in enqueue order, whether the fan-out ran
// at once, was drained by Close, or was resumed at Open after a crash.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "distribution/queue.h"
#include "distribution/old_layout/subqueue_store.h"
#include "store_fixture.h"
#include "support/wait.h"

namespace voltarine::distribution {
namespace {

using testing::BigEndian;
using testing::FanOutMarkKey;
using testing::PendingRecordKey;
using testing::ReadAll;

const std::vector<std::string> kTypes = {"FREQ", "PN"};

class FanOutTest : public testing::HomeFixture {
 protected:
  std::shared_ptr<Queue> OpenQueue() {
    auto q = NewQueue({}, "Voltarine", kTypes);
    EXPECT_TRUE(q.has_value());
    auto s = (*q)->Open();
    EXPECT_TRUE(s) << s.error().text();
    return *q;
  }
  static void Settle(Queue& q) {
    ASSERT_TRUE(voltarine::testing::WaitUntil([&] { return q.FanOutBacklog() == 0; }))
        << q.FanOutBacklog() << " messages not fanned out";
  }
  // Everything the subscriber has been sent so far.
  static std::vector<std::string> Drain(Queue& q, const std::string& id) {
    Settle(q);
    std::vector<std::string> out;
    while (auto p = q.DequeuePayload(id)) out.push_back(*p);
    return out;
  }
  static std::string Subscriber(int i) { return fmt::format("subscriber-{:03d}", i); }
  std::filesystem::path folder() const { return home() / "Voltarine"; }
  // The fan-out records left in the message store.
  std::size_t PendingRecords() const {
    std::size_t n = 0;
    for (const auto& [k, v] : ReadAll(folder() / "msg.db")) n += k.starts_with("fanout:") ? 1 : 0;
    return n;
  }
};

std::unique_ptr<leveldb::DB> OpenRaw(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  EXPECT_TRUE(leveldb::DB::Open(options, path.string(), &raw).ok());
  return std::unique_ptr<leveldb::DB>(raw);
}

// Many subscribers, several types, a fan-out that falls behind and works in
// batches while a subscriber takes its items: each gets exactly its own
// messages, in order.
TEST_F(FanOutTest, ManySubscribersGetEveryMessageOnceInEnqueueOrder) {
  auto q = OpenQueue();
  constexpr int kSubscribers = 100;
  constexpr int kMessages = 1500;
  for (int i = 0; i < kSubscribers; ++i) {
    // Every third subscriber takes PN only, the others both types.
    std::vector<std::string> types = i % 3 == 0 ? std::vector<std::string>{"PN"} : kTypes;
    ASSERT_TRUE(q->Subscribe(Subscriber(i), types));
  }
  std::vector<std::string> all, pn;
  // A subscriber taking its items while they are being added.
  std::vector<std::string> takenMeanwhile;
  std::atomic<bool> enqueued = false;
  std::thread taker([&] {
    while (!enqueued.load()) {
      if (auto p = q->DequeuePayload(Subscriber(1))) takenMeanwhile.push_back(*p);
    }
  });
  for (int m = 0; m < kMessages; ++m) {
    const std::string type = m % 4 == 0 ? "PN" : "FREQ";
    std::string payload = fmt::format("{} {}", type, m);
    ASSERT_TRUE(q->Enqueue(type, payload, fmt::format("ID:{}", m)));
    all.push_back(payload);
    if (type == "PN") pn.push_back(payload);
  }
  enqueued.store(true);
  taker.join();
  for (int i = 0; i < kSubscribers; ++i) {
    std::vector<std::string> got = Drain(*q, Subscriber(i));
    if (i == 1) got.insert(got.begin(), takenMeanwhile.begin(), takenMeanwhile.end());
    ASSERT_EQ(got, i % 3 == 0 ? pn : all) << Subscriber(i);
  }
  EXPECT_EQ(q->PendingTotal(), std::optional<std::uint64_t>(0));
}

// A subscription written after a message was saved does not receive it,
// even while the fan-out is far behind the enqueues.
TEST_F(FanOutTest, ASubscriberGetsOnlyWhatWasSavedAfterItSubscribed) {
  auto q = OpenQueue();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q->Subscribe(Subscriber(i), {"FREQ"}));
  int sent = 0;
  while (sent < 200) ASSERT_TRUE(q->Enqueue("FREQ", fmt::format("early {}", sent++)));
  ASSERT_TRUE(q->Subscribe("late", {"FREQ"}));
  ASSERT_TRUE(q->Enqueue("FREQ", "after"));
  EXPECT_EQ(Drain(*q, "late"), std::vector<std::string>{"after"});
  EXPECT_EQ(Drain(*q, Subscriber(0)).size(), static_cast<std::size_t>(sent) + 1);
}

// Every message enqueued before a Close reaches every subscriber once after
// the next Open; nothing is left pending or written per subscriber.
TEST_F(FanOutTest, CloseLeavesTheBacklogPendingForTheNextOpen) {
  auto q = OpenQueue();
  constexpr int kSubscribers = 500;
  constexpr int kMessages = 400;
  for (int i = 0; i < kSubscribers; ++i) ASSERT_TRUE(q->Subscribe(Subscriber(i), {"FREQ"}));
  for (int m = 0; m < kMessages; ++m) ASSERT_TRUE(q->Enqueue("FREQ", std::to_string(m)));
  ASSERT_TRUE(q->Close());
  EXPECT_EQ(PendingRecords(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "subs.db"));
  q.reset();
  auto again = OpenQueue();
  EXPECT_EQ(again->PendingTotal(), std::optional<std::uint64_t>(kSubscribers * kMessages));
  std::vector<std::string> expected;
  for (int m = 0; m < kMessages; ++m) expected.push_back(std::to_string(m));
  for (int i = 0; i < kSubscribers; ++i) ASSERT_EQ(Drain(*again, Subscriber(i)), expected) << Subscriber(i);
}

// What a crash of the earlier layout (sub-queues filled by a fan-out) can
// leave on disk, written by hand: messages saved with their fan-out records,
// and none, some or all of their additions written with the mark. Open
// migrates them: each subscriber gets every message once, those above the
// mark included, and the next enqueue follows them.
TEST_F(FanOutTest, PendingRecordsLeftByACrashAreFannedOutAtOpenOnce) {
  struct Case {
    const char* name;
    std::uint64_t written;  // the messages whose additions (and mark) were written before the crash
  };
  const Case cases[] = {{"no addition written", 0}, {"the first batch written", 2}, {"every addition written", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    const std::vector<std::string> keys = {"1000 FREQ", "2000 PN", "3000 FREQ"};
    {
      auto msg = OpenRaw(folder() / "msg.db");
      leveldb::WriteBatch batch;
      batch.Put("subscriptions:FREQ &Voltarine:a", "");
      batch.Put("subscriptions:PN &Voltarine:a", "");
      batch.Put("subscriptions:FREQ &Voltarine:b", "");
      for (std::uint64_t seq = 1; seq <= keys.size(); ++seq) {
        batch.Put(keys[seq - 1], "payload of " + keys[seq - 1]);
        batch.Put(PendingRecordKey(seq), keys[seq - 1]);
      }
      ASSERT_TRUE(msg->Write(leveldb::WriteOptions(), &batch).ok());
    }
    if (c.written > 0) {
      auto subs = SubQueueStore::Open((folder() / "subs.db").string());
      ASSERT_TRUE(subs);
      const std::vector<std::string> pn = {"a"}, freq = {"a", "b"};
      std::vector<SubQueueStore::Addition> additions;
      for (std::uint64_t seq = 1; seq <= c.written; ++seq) {
        const std::string& key = keys[seq - 1];
        additions.push_back({key.ends_with("PN") ? pn : freq, key});
      }
      ASSERT_TRUE((*subs)->AddFannedOut(additions, c.written));
      ASSERT_TRUE((*subs)->Close());
    }
    auto q = OpenQueue();
    ASSERT_TRUE(q->isOpen());
    ASSERT_TRUE(q->Enqueue("FREQ", "enqueued after the start"));
    EXPECT_EQ(Drain(*q, "a"), (std::vector<std::string>{"payload of 1000 FREQ", "payload of 2000 PN",
                                                        "payload of 3000 FREQ", "enqueued after the start"}));
    EXPECT_EQ(Drain(*q, "b"), (std::vector<std::string>{"payload of 1000 FREQ", "payload of 3000 FREQ",
                                                        "enqueued after the start"}));
    ASSERT_TRUE(q->Close());
    EXPECT_EQ(PendingRecords(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder() / "subs.db"));
    EXPECT_EQ(ReadAll(folder() / "msg.db").at("log:" + BigEndian(4)).substr(20), "FREQ");
  }
}

// A process killed while it enqueues and fans out: after the next Open every
// message that was saved reaches every subscriber once, in order.
TEST_F(FanOutTest, AKilledProcessLosesAndDuplicatesNothingSaved) {
  constexpr int kSubscribers = 20;
  constexpr int kBeforeKill = 1500;
  {
    auto q = OpenQueue();
    for (int i = 0; i < kSubscribers; ++i) ASSERT_TRUE(q->Subscribe(Subscriber(i), {"FREQ"}));
    ASSERT_TRUE(q->Close());
  }
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Enqueues until killed, saying how far it got.
    ::close(progress[0]);
    auto q = NewQueue({}, "Voltarine", kTypes);
    if (!q || !(*q)->Open()) ::_exit(1);
    for (int m = 0;; ++m) {
      if (!(*q)->Enqueue("FREQ", fmt::format("{:08d}", m), fmt::format("ID:{}", m))) ::_exit(2);
      if ((m + 1) % 100 == 0 && ::write(progress[1], "x", 1) != 1) ::_exit(3);  // 100 more saved
    }
  }
  ::close(progress[1]);
  char byte;
  int reported = 0;
  while (reported * 100 < kBeforeKill && ::read(progress[0], &byte, 1) == 1) ++reported;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(progress[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

  std::vector<std::string> saved;  // payloads, in key order
  for (const auto& [k, v] : ReadAll(folder() / "msg.db")) {
    if (!k.empty() && k[0] >= '0' && k[0] <= '9') saved.push_back(v);
  }
  ASSERT_GE(saved.size(), static_cast<std::size_t>(kBeforeKill));
  for (std::size_t m = 0; m < saved.size(); ++m) ASSERT_EQ(saved[m], fmt::format("{:08d}", m));
  std::cout << "killed with " << PendingRecords() << " fan-out records pending of " << saved.size()
            << " messages saved\n";
  auto q = OpenQueue();
  ASSERT_TRUE(q->isOpen());
  for (int i = 0; i < kSubscribers; ++i) ASSERT_EQ(Drain(*q, Subscriber(i)), saved) << Subscriber(i);
}

}  // namespace
}  // namespace voltarine::distribution
