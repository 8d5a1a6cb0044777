// The queue's cursors over its message log: a folder written by the earlier
// layout (a sub-queue per subscriber, filled by a fan-out) is migrated at the
// first Open, and a process killed while it delivers to many subscribers
// neither delivers a message twice nor loses one for a subscriber who was
// away.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "distribution/queue.h"
#include "distribution/old_layout/subqueue_store.h"
#include "store_fixture.h"

namespace voltarine::distribution {
namespace {

using testing::PendingRecordKey;
using testing::ReadAll;

const std::vector<std::string> kTypes = {"FREQ", "PN"};

class CursorTest : public testing::HomeFixture {
 protected:
  std::shared_ptr<Queue> OpenQueue() {
    auto q = NewQueue({}, "Voltarine", kTypes);
    EXPECT_TRUE(q.has_value());
    auto s = (*q)->Open();
    EXPECT_TRUE(s) << s.error().text();
    return *q;
  }
  static std::vector<std::string> Drain(Queue& q, const std::string& id) {
    std::vector<std::string> out;
    while (auto p = q.DequeuePayload(id)) out.push_back(*p);
    return out;
  }
  std::filesystem::path folder() const { return home() / "Voltarine"; }
};

// A message key of the earlier layout's clock, i seconds after the first.
std::string Key(int i, const char* type) { return fmt::format("{} {}", 1'700'000'000'000'000'000 + i * 1'000'000'000LL, type); }

// The earlier layout, written with its own store class (old_layout/) and
// the message store's records: subscriber a took two of its four messages,
// b one of two, c both of its two, d subscribed and got nothing yet; the
// fifth message was saved but not fanned out (a crash), the sixth's payload
// was deleted by the cleanup while still in a's and b's sub-queues.
void WriteEarlierLayout(const std::filesystem::path& folder) {
  const std::string k0 = Key(0, "FREQ"), k1 = Key(1, "FREQ"), k2 = Key(2, "PN"), k3 = Key(3, "FREQ"), k4 = Key(4, "PN"),
                    k5 = Key(5, "FREQ");
  {
    std::filesystem::create_directories(folder / "msg.db");
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, (folder / "msg.db").string(), &raw).ok());
    std::unique_ptr<leveldb::DB> msg(raw);
    leveldb::WriteBatch batch;
    for (const char* sub : {"subscriptions:FREQ &Voltarine:a", "subscriptions:PN &Voltarine:a",
                            "subscriptions:FREQ &Voltarine:b", "subscriptions:PN &Voltarine:c",
                            "subscriptions:FREQ &Voltarine:d"}) {
      batch.Put(sub, "");
    }
    for (const auto& k : {k1, k2, k3, k4, k5}) batch.Put(k, "payload of " + k);
    batch.Put("queued:ID:5", k5);
    batch.Put(PendingRecordKey(6), k5);  // saved, not fanned out
    batch.Put(PendingRecordKey(5), k4);  // fanned out (at the mark), record not yet deleted
    ASSERT_TRUE(msg->Write(leveldb::WriteOptions(), &batch).ok());
  }
  auto subs = SubQueueStore::Open((folder / "subs.db").string());
  ASSERT_TRUE(subs);
  const std::vector<std::string> a = {"a"}, ab = {"a", "b"}, ac = {"a", "c"}, abd = {"a", "b", "d"};
  // k0's payload is gone (deleted by the cleanup); it stays in the sub-queues.
  std::vector<SubQueueStore::Addition> additions = {{ab, k0}, {ab, k1}, {ac, k2}, {ab, k3}, {ac, k4}};
  ASSERT_TRUE((*subs)->AddFannedOut(additions, 5));
  for (const auto& [name, taken] : std::vector<std::pair<std::string, int>>{{"a", 3}, {"b", 2}, {"c", 2}}) {
    for (int i = 0; i < taken; ++i) ASSERT_TRUE((*subs)->Take(name));
  }
  ASSERT_TRUE((*subs)->Close());
  (void)abd;
}

TEST_F(CursorTest, AFolderOfTheEarlierLayoutIsMigratedAtTheFirstOpen) {
  ASSERT_NO_FATAL_FAILURE(WriteEarlierLayout(folder()));
  auto payload = [](int i, const char* type) { return "payload of " + Key(i, type); };
  {
    auto q = OpenQueue();
    EXPECT_FALSE(std::filesystem::exists(folder() / "subs.db"));
    ASSERT_TRUE(q->Enqueue("PN", "after"));
    ASSERT_TRUE(q->Enqueue("FREQ", "again", "ID:5"));  // queued before: not again
    // a took k0 (stale), k1, k2: k3, k4 wait, then k5 (never fanned out).
    EXPECT_EQ(Drain(*q, "a"), (std::vector<std::string>{payload(3, "FREQ"), payload(4, "PN"), payload(5, "FREQ"), "after"}));
    EXPECT_EQ(Drain(*q, "b"), (std::vector<std::string>{payload(3, "FREQ"), payload(5, "FREQ")}));
    EXPECT_EQ(Drain(*q, "c"), (std::vector<std::string>{"after"}));
    EXPECT_EQ(Drain(*q, "d"), (std::vector<std::string>{payload(5, "FREQ")}));
    ASSERT_TRUE(q->Close());
  }
  auto msg = ReadAll(folder() / "msg.db");
  for (const auto& [k, v] : msg) EXPECT_FALSE(k.starts_with("fanout:")) << k;
  // Reopened: nothing is migrated or delivered again.
  auto q = OpenQueue();
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(Drain(*q, id).empty()) << id;
}

// A crash after the migration's write and before the old store's removal:
// the next Open only removes it.
TEST_F(CursorTest, AMigrationInterruptedBeforeTheOldStoreIsRemovedIsNotDoneTwice) {
  ASSERT_NO_FATAL_FAILURE(WriteEarlierLayout(folder()));
  std::filesystem::copy(folder() / "subs.db", home() / "subs.db.copy", std::filesystem::copy_options::recursive);
  {
    auto q = OpenQueue();
    EXPECT_EQ(Drain(*q, "b").size(), 2u);
    ASSERT_TRUE(q->Close());
  }
  std::filesystem::copy(home() / "subs.db.copy", folder() / "subs.db", std::filesystem::copy_options::recursive);
  auto q = OpenQueue();
  EXPECT_FALSE(std::filesystem::exists(folder() / "subs.db"));
  EXPECT_TRUE(Drain(*q, "b").empty());
  EXPECT_EQ(Drain(*q, "a").size(), 3u);
}

// A process killed with SIGKILL while it enqueues and delivers to many
// subscribers: no subscriber is given a message twice across the kill, each
// taker loses at most the one message in hand, and the subscribers who were
// away get every message saved, in order.
TEST_F(CursorTest, AKillDuringDeliveryToManySubscribersDeliversNothingTwice) {
  constexpr int kTakers = 40;
  constexpr int kAway = 10;
  constexpr int kReportsBeforeKill = 20000;
  auto id = [](int i) { return fmt::format("s{:02d}", i); };
  {
    auto q = OpenQueue();
    for (int i = 0; i < kTakers + kAway; ++i) ASSERT_TRUE(q->Subscribe(id(i), {"FREQ"}));
    ASSERT_TRUE(q->Close());
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Enqueues and delivers until killed: a line "<subscriber> <payload>" for
    // each message handed over.
    ::close(pipefd[0]);
    auto q = NewQueue({}, "Voltarine", kTypes);
    if (!q || !(*q)->Open()) ::_exit(1);
    for (int m = 0;; ++m) {
      if (!(*q)->Enqueue("FREQ", fmt::format("{:08d}", m), fmt::format("ID:{}", m))) ::_exit(2);
      for (int i = 0; i < kTakers; ++i) {
        if (m % (i % 4 + 1) != 0) continue;  // takers at different paces
        while (auto p = (*q)->DequeuePayload(id(i))) {
          std::string line = fmt::format("{} {}\n", id(i), *p);
          if (::write(pipefd[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        }
      }
    }
  }
  ::close(pipefd[1]);
  std::map<std::string, std::vector<std::string>> before;
  {
    FILE* in = ::fdopen(pipefd[0], "r");
    char line[64];
    int reports = 0;
    while (reports < kReportsBeforeKill && std::fgets(line, sizeof line, in) != nullptr) {
      std::string l(line);
      before[l.substr(0, 3)].push_back(l.substr(4, 8));
      ++reports;
    }
    ::kill(child, SIGKILL);
    while (std::fgets(line, sizeof line, in) != nullptr) {
      std::string l(line);
      if (l.size() == 13) before[l.substr(0, 3)].push_back(l.substr(4, 8));
    }
    std::fclose(in);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

  std::vector<std::string> saved;
  for (const auto& [k, v] : ReadAll(folder() / "msg.db")) {
    if (!k.empty() && k[0] >= '0' && k[0] <= '9') saved.push_back(v);
  }
  auto q = OpenQueue();
  for (int i = 0; i < kTakers; ++i) {
    std::vector<std::string> got = before[id(i)];
    const std::size_t handedBefore = got.size();
    for (auto& p : Drain(*q, id(i))) got.push_back(std::move(p));
    const std::set<std::string> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), got.size()) << id(i) << ": a message given twice";
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end())) << id(i);
    // At most the message in hand at the kill is lost.
    EXPECT_GE(got.size() + 1, saved.size()) << id(i) << " after " << handedBefore << " before the kill";
  }
  for (int i = kTakers; i < kTakers + kAway; ++i) ASSERT_EQ(Drain(*q, id(i)), saved) << id(i);
}

}  // namespace
}  // namespace voltarine::distribution
