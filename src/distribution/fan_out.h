// The subscriber queue's fan-out: puts each saved message's key into the
// sub-queue of every subscriber of its type, on a thread of its own, so that
// the enqueuing thread (the loader, which acknowledges a message once it is
// queued) writes one set of records and goes on.
//
// Durability. Enqueue saves, in the same atomic write as the payload, a
// pending record in the message store:
//   "fanout:" <sequence, 8 bytes big-endian> -> the message's key
// Sequences follow the enqueue order. A batch of messages is fanned out in
// one atomic write of the sub-queue store that holds all their additions
// and sets its fan-out mark (SubQueueStore::FanOutMark) to the batch's last
// sequence; the batch's pending records are deleted after it. A crash
// between the two writes leaves pending records at or below the mark: the
// next Open deletes them without fanning them out again, so no addition is
// ever made twice. Those above the mark are fanned out by Resume, at Open,
// before anything else.
//
// Whom a message goes to: the subscribers of its type at the moment of its
// enqueue. Each job carries a snapshot of the message store taken right
// after its save, and the subscription records are read from that snapshot
// (a subscriber who subscribes after the enqueue does not get the message,
// as when the fan-out ran inside Enqueue). A job also carries the queue's
// count of subscription changes read after its save: a type's subscribers
// read for one job serve the next jobs of that type with the same count
// (none of them was saved after a change had completed). Pending records
// resumed after a crash have neither: they go to the subscribers of the
// moment of the Open.
//
// Order: jobs are fanned out in the order they are handed over, so each
// sub-queue gets its items in enqueue order.
//
// Batches: while messages keep coming, the worker writes at most one batch
// per kGather, gathering the jobs handed over meanwhile (fewer writes, and
// each sub-queue's counters written once a batch); the first message after
// a quiet spell is fanned out at once.
//
// Threads and ownership: the queue makes one FanOut per Open with its two
// stores, which outlive it; Resume runs on the opening thread before Start,
// which starts the worker as a batch thread (core/scheduling.h).
// WaitForRoom, Hand and Backlog may be called from any thread; the queue
// calls Hand in sequence order (under its enqueue lock). Stop (called once,
// by Close) lets the worker finish the batch in hand and joins it; the jobs
// still waiting stay pending on disk, as after a crash, and the next Open
// fans them out (to the subscribers of that moment): a close takes one
// batch, however many subscribers a backlog would reach. A batch that fails
// is logged and tried again a second later; a batch that still fails at
// Stop stays pending on disk too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "distribution/subqueue_store.h"

namespace leveldb {
class DB;
class Snapshot;
}  // namespace leveldb

namespace voltarine::distribution {

// The key of the pending fan-out record of sequence seq.
std::string PendingFanOutKey(std::uint64_t seq);

class FanOut {
 public:
  // One saved message waiting for its fan-out.
  struct Job {
    std::uint64_t seq = 0;
    std::string key;                              // the message's key, "<time> <type>"
    const leveldb::Snapshot* snapshot = nullptr;  // of the message store; null: read the store as it is now
    std::uint64_t subscriptionChanges = kUnknownChanges;
  };
  static constexpr std::uint64_t kUnknownChanges = ~std::uint64_t{0};
  // The subscriber ids of a message type, read at snapshot (null: now).
  using Lookup =
      std::function<Result<std::vector<std::string>>(std::string_view messageType, const leveldb::Snapshot*)>;

  FanOut(std::string queueName, leveldb::DB& store, SubQueueStore& subQueues, Lookup lookup);
  ~FanOut();  // Stop, when it was not called
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Fans out the pending records left on disk (by a crash), oldest first;
  // returns the sequence for the next enqueue. Before Start.
  [[nodiscard]] Result<std::uint64_t> Resume();
  void Start();

  // Blocks while kMaxBacklog jobs wait; false once Stop has been called.
  bool WaitForRoom();
  // Hands over a job whose message and pending record are saved; the
  // snapshot is released once the job is done.
  void Hand(Job job);
  // Jobs handed over and not yet done.
  std::uint64_t Backlog() const;
  void Stop();

  // Jobs that may wait before Enqueue waits for room: a bound on memory
  // (and on snapshots held), far above what a keeping-up worker leaves.
  static constexpr std::size_t kMaxBacklog = 10000;
  // The shortest time between the starts of two batches while messages
  // keep coming (and the longest a message waits for its batch).
  static constexpr std::chrono::milliseconds kGather{5};

 private:
  void run();
  // Takes the next jobs in order, at most as many as the last batch's size
  // per job allows; blocks until there is one, or returns none at Stop.
  std::vector<Job> takeBatch();
  // Writes the batch's additions with the mark, then deletes its pending
  // records; releases its snapshots once done.
  [[nodiscard]] Status fanOut(std::vector<Job>& jobs);
  void release(std::vector<Job>& jobs);
  // The subscribers of the job's type, from the last job's lookup when no
  // subscription changed in between.
  [[nodiscard]] Result<std::shared_ptr<const std::vector<std::string>>> subscribersOf(const Job& job);

  struct Subscribers {
    std::uint64_t changes = kUnknownChanges;
    std::shared_ptr<const std::vector<std::string>> ids;
  };

  // Constant after construction.
  const std::string queueName_;
  leveldb::DB& store_;
  SubQueueStore& subQueues_;
  const Lookup lookup_;

  // The worker's own (Resume's before Start).
  std::thread worker_;
  std::size_t additionsPerJob_ = 1;  // of the last batch: sizes the next
  std::unordered_map<std::string, Subscribers> subscribers_;  // by type
  std::chrono::steady_clock::time_point lastBatch_;           // when the last batch was taken

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable work_;  // a job was handed over, or Stop
  std::condition_variable room_;  // the backlog went down, or Stop
  std::deque<Job> waiting_;
  std::size_t inFlight_ = 0;  // taken by the worker, not yet done
  bool idle_ = false;         // the worker waits for a job
  std::size_t batchJobs_ = 1;  // the jobs of a full batch: a gathering worker is woken at so many
  bool stopping_ = false;
};

}  // namespace voltarine::distribution
