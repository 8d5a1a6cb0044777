/*
 * Moves saved messages into their subscribers' sub-queues, batch by batch. Resume works off the
 * records found on disk; after Start, Hand appends jobs to waiting_, takeBatch removes them in
 * order, and run passes each batch to fanOut until it succeeds or a stop ends the retries. fanOut
 * writes the additions and the mark before it deletes the pending records, which is what makes
 * repeating a batch harmless. The backlog is shared under mu_, while the subscriber cache belongs
 * to the thread running fanOut.
 */
#include "distribution/fan_out.h"

#include <algorithm>
#include <chrono>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "core/log.h"
#include "core/scheduling.h"

namespace voltarine::distribution {

namespace {

constexpr std::string_view kPendingPrefix = "fanout:";
// A batch is one write of the sub-queue store: up to this many jobs, and
// about this many additions (a message for 10,000 subscribers goes alone).
constexpr std::size_t kMaxJobsPerBatch = 64;
constexpr std::size_t kMaxAdditionsPerBatch = 8192;
constexpr auto kRetryAfter = std::chrono::seconds(1);

// A key without a space gives an empty type, not an error.
std::string_view typeOf(std::string_view messageKey) {
  auto space = messageKey.find(' ');
  return space == std::string_view::npos ? std::string_view() : messageKey.substr(space + 1);
}

}  // namespace

// The highest byte goes first so that bytewise key order is also numeric order, which Resume
// relies on: 258 ends in the bytes 01 02 and sorts after 1, whose last bytes are 00 01.
std::string PendingFanOutKey(std::uint64_t seq) {
  std::string key(kPendingPrefix);
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>((seq >> shift) & 0xff));
  return key;
}

FanOut::FanOut(std::string queueName, leveldb::DB& store, SubQueueStore& subQueues, Lookup lookup)
    : queueName_(std::move(queueName)), store_(store), subQueues_(subQueues), lookup_(std::move(lookup)) {}

FanOut::~FanOut() { Stop(); }

Result<std::uint64_t> FanOut::Resume() {
  std::vector<Job> pending;
  std::unique_ptr<leveldb::Iterator> it(store_.NewIterator(leveldb::ReadOptions()));
  const leveldb::Slice prefix(kPendingPrefix.data(), kPendingPrefix.size());
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    if (it->key().size() != prefix.size() + 8) return Failf("malformed fan-out record key of {} bytes", it->key().size());
    std::uint64_t seq = 0;
    for (std::size_t i = prefix.size(); i < it->key().size(); ++i) {
      // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the higher
      // bits of seq.
      seq = (seq << 8) | static_cast<unsigned char>(it->key()[i]);
    }
    pending.push_back(Job{seq, it->value().ToString(), nullptr});
  }
  // The loop also ends on a read error; unchecked, a partial list would pass for the whole.
  if (!it->status().ok()) return Fail(it->status().ToString());
  it.reset();
  // With the mark at 40 and records up to 43, the next sequence is 44. The mark counts even when
  // nothing is pending, because fanOut skips any job numbered at or below it.
  std::uint64_t last = std::max(subQueues_.FanOutMark(), pending.empty() ? 0 : pending.back().seq);
  if (!pending.empty()) Logf("queue {}: fanning out {} messages left pending", queueName_, pending.size());
  for (std::size_t from = 0; from < pending.size(); from += kMaxJobsPerBatch) {
    std::size_t to = std::min(pending.size(), from + kMaxJobsPerBatch);
    std::vector<Job> batch(std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(from)),
                           std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(to)));
    if (auto s = fanOut(batch); !s) return Failf("error fanning out pending messages: {}", s.error());
  }
  return last + 1;
}

void FanOut::Start() {
  worker_ = std::thread([this] {
    // Woken by the enqueuing thread (the loader), it yields to it rather
    // than pre-empting it; its batches can wait a few milliseconds.
    (void)RunAsBatchThread();  // without it the worker only runs as any thread
    run();
  });
}

bool FanOut::WaitForRoom() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return stopping_ || waiting_.size() < kMaxBacklog; });
  return !stopping_;
}

void FanOut::Hand(Job job) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(job));
    // An idle worker needs waking for any job, a gathering one only when its batch fills up;
    // otherwise its own deadline wakes it.
    wake = idle_ || waiting_.size() == batchJobs_;
  }
  if (wake) work_.notify_one();
}

std::uint64_t FanOut::Backlog() const {
  std::lock_guard lock(mu_);
  return waiting_.size() + inFlight_;
}

void FanOut::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a thread about to wait cannot miss the notification.
    stopping_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::vector<Job> left(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  release(left);
}

void FanOut::run() {
  while (true) {
    std::vector<Job> batch = takeBatch();
    if (batch.empty()) return;
    // Retries the same batch. If only the deletion failed, the mark already covers these jobs, so
    // the next pass adds nothing and just deletes.
    while (true) {
      Status done = fanOut(batch);
      if (done) break;
      std::unique_lock lock(mu_);
      if (stopping_) {
        // Their pending records stay for the next Open; so do the others'.
        Logf(LogLevel::kError, "queue {}: error fanning out: {}; {} messages left pending for the next start", queueName_,
             done.error(), batch.size() + waiting_.size());
        release(batch);
        std::vector<Job> left(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
        waiting_.clear();
        inFlight_ = 0;
        lock.unlock();
        release(left);
        return;
      }
      Logf(LogLevel::kWarning, "queue {}: error fanning out: {}; trying again", queueName_, done.error());
      // Newly handed jobs do not shorten this pause; only a stop does.
      work_.wait_for(lock, kRetryAfter, [&] { return stopping_; });
    }
    std::lock_guard lock(mu_);
    inFlight_ = 0;
    room_.notify_all();
  }
}

std::vector<FanOut::Job> FanOut::takeBatch() {
  std::unique_lock lock(mu_);
  // Sizes the batch from the last one's average: 1000 additions per job allow 8 jobs (8192 /
  // 1000), 10,000 still allow 1, and an average of 0 counts as 1 and gives the cap of 64.
  batchJobs_ = std::clamp<std::size_t>(kMaxAdditionsPerBatch / std::max<std::size_t>(additionsPerJob_, 1), 1,
                                       kMaxJobsPerBatch);
  idle_ = true;
  work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
  idle_ = false;
  if (stopping_) return {};  // what waits stays pending on disk for the next Open
  // Messages keep coming: gather them until kGather after the last batch.
  const auto gathered = lastBatch_ + kGather;
  if (std::chrono::steady_clock::now() < gathered) {
    // A stop here only ends the gathering early; the batch is still taken and written.
    work_.wait_until(lock, gathered, [&] { return stopping_ || waiting_.size() >= batchJobs_; });
  }
  lastBatch_ = std::chrono::steady_clock::now();
  std::vector<Job> batch;
  while (!waiting_.empty() && batch.size() < batchJobs_) {
    batch.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  // Set under the lock that removed the jobs, so Backlog does not lose sight of them in between.
  inFlight_ = batch.size();
  return batch;
}

Result<std::shared_ptr<const std::vector<std::string>>> FanOut::subscribersOf(const Job& job) {
  const std::string_view type = typeOf(job.key);
  auto cached = subscribers_.find(std::string(type));
  // The first test matters because lookups for resumed jobs are cached under kUnknownChanges too,
  // and two such jobs would otherwise match.
  if (job.subscriptionChanges != kUnknownChanges && cached != subscribers_.end() &&
      cached->second.changes == job.subscriptionChanges) {
    return cached->second.ids;
  }
  auto ids = lookup_(type, job.snapshot);
  if (!ids) return std::unexpected(ids.error());
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(*ids));
  subscribers_.insert_or_assign(std::string(type), Subscribers{job.subscriptionChanges, shared});
  return shared;
}

Status FanOut::fanOut(std::vector<Job>& jobs) {
  const std::uint64_t mark = subQueues_.FanOutMark();
  std::vector<std::shared_ptr<const std::vector<std::string>>> held;  // the additions' names
  std::vector<SubQueueStore::Addition> additions;
  std::size_t count = 0;
  for (const Job& job : jobs) {
    if (job.seq <= mark) continue;  // written before a crash: only its record is left to delete
    auto ids = subscribersOf(job);
    if (!ids) return Failf("error retreiving subscriptions for {}: {}", typeOf(job.key), ids.error());
    // No additions, but the job's pending record is still deleted below.
    if ((*ids)->empty()) continue;
    count += (*ids)->size();
    additions.push_back(SubQueueStore::Addition{**ids, job.key});
    held.push_back(std::move(*ids));
  }
  additionsPerJob_ = jobs.empty() ? 1 : count / jobs.size();
  if (!additions.empty()) {
    // The last job's sequence stands for the whole batch, so jobs must be in ascending order: one
    // numbered above the mark would be added again on a retry.
    if (auto s = subQueues_.AddFannedOut(additions, jobs.back().seq); !s) {
      return Failf("error loading data to sub-queues: {}", s.error());
    }
  }
  leveldb::WriteBatch done;
  for (const Job& job : jobs) done.Delete(PendingFanOutKey(job.seq));
  leveldb::Status s = store_.Write(leveldb::WriteOptions(), &done);
  if (!s.ok()) return Failf("error deleting fan-out records: {}", s.ToString());
  // Not released on failure, since a retry may read subscribers from the same snapshots.
  release(jobs);
  return Ok();
}

void FanOut::release(std::vector<Job>& jobs) {
  for (Job& job : jobs) {
    // Nulling the pointer makes a second release of the job do nothing.
    if (job.snapshot) store_.ReleaseSnapshot(std::exchange(job.snapshot, nullptr));
  }
}

}  // namespace voltarine::distribution
