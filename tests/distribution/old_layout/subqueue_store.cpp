/*
 * Keeps many named first-in first-out queues in one LevelDB database, with head and tail counters
 * mirrored in memory. Add, AddToEach and AddFannedOut all funnel through add into addLocked, which
 * builds one write batch, while Take and Remove build their own. Each of these holds opMu_ for its
 * whole run, changes memory only after the disk write has succeeded, and takes mapMu_ only around
 * the in-memory fields. Callers waiting on an empty queue leave a waker, which the adding thread
 * runs after both locks are released.
 */
#include "distribution/old_layout/subqueue_store.h"

#include <algorithm>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "distribution/leveldb_open.h"

namespace voltarine::distribution {

namespace {

constexpr std::string_view kCountersSuffix = ":data";
// Built from a counted character plus a suffix, because a plain literal starting with a zero byte
// would be read as an empty C string.
const std::string kTotalKey = std::string(1, '\0') + ":main_data";
const std::string kFanOutMarkKey = std::string(1, '\0') + ":fanout_mark";

void appendBigEndian(std::string& out, std::uint64_t v) {
  // The most significant byte goes first, so LevelDB's default bytewise key order is also numeric
  // order: 258 ends in the bytes 01 02 and sorts after 255, which ends in 00 ff.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Needs at least 8 bytes; callers check the record size first. The cast to unsigned char matters
// where char is signed: a byte such as 0xff would otherwise be sign-extended and overwrite the
// higher bytes already gathered.
std::uint64_t readBigEndian(std::string_view in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

std::string itemKey(std::string_view name, std::uint64_t seq) {
  std::string key(name);
  key.push_back('\0');
  appendBigEndian(key, seq);
  return key;
}

std::string countersKey(std::string_view name) {
  std::string key(name);
  key.append(kCountersSuffix);
  return key;
}

std::string countersValue(std::uint64_t head, std::uint64_t tail) {
  std::string v;
  appendBigEndian(v, head);
  appendBigEndian(v, tail);
  return v;
}

std::string numberValue(std::uint64_t n) {
  std::string v;
  appendBigEndian(v, n);
  return v;
}

Error closedError() { return Error("sub-queue store is closed"); }

// The 8-byte big-endian number of the record at key; 0 when there is none.
Result<std::uint64_t> readNumberRecord(leveldb::DB& db, const std::string& key, std::string_view what) {
  std::string value;
  leveldb::Status s = db.Get(leveldb::ReadOptions(), key, &value);
  if (s.IsNotFound()) return 0;
  if (!s.ok()) return Fail(s.ToString());
  if (value.size() != 8) return Failf("sub-queue store: malformed {} record", what);
  return readBigEndian(value);
}

}  // namespace

Result<std::unique_ptr<SubQueueStore>> SubQueueStore::Open(const std::string& path) {
  auto opened = OpenLevelDb(path);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<leveldb::DB> db = std::move(*opened);
  auto total = readNumberRecord(*db, kTotalKey, "total count");
  if (!total) return std::unexpected(total.error());
  auto mark = readNumberRecord(*db, kFanOutMarkKey, "fan-out mark");
  if (!mark) return std::unexpected(mark.error());
  return std::unique_ptr<SubQueueStore>(new SubQueueStore(std::move(db), *total, *mark));
}

SubQueueStore::SubQueueStore(std::unique_ptr<leveldb::DB> db, std::uint64_t total, std::uint64_t mark)
    : db_(std::move(db)), total_(total), fanOutMark_(mark) {}

// Defined here, where leveldb::DB is a complete type; the header only declares it, and unique_ptr
// must see the full type to delete it.
SubQueueStore::~SubQueueStore() = default;

// mapMu_ is released during the disk read so that Pending and WakeOnAddition don't wait for it;
// opMu_, held by the caller, keeps another operation from loading or changing the same name in
// between. A name with no record is cached too, with exists false, so later lookups skip the disk.
Result<SubQueueStore::Counters> SubQueueStore::countersLocked(const std::string& name) {
  {
    std::lock_guard lock(mapMu_);
    auto it = counters_.find(name);
    if (it != counters_.end()) return it->second;
  }
  Counters c;
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), countersKey(name), &value);
  if (s.ok()) {
    if (value.size() != 16) return Failf("sub-queue {}: malformed counters record", name);
    c.head = readBigEndian(value);
    c.tail = readBigEndian(std::string_view(value).substr(8));
    c.exists = true;
  } else if (!s.IsNotFound()) {
    return Fail(s.ToString());
  }
  std::lock_guard lock(mapMu_);
  counters_.emplace(name, c);
  return c;
}

Status SubQueueStore::Add(std::string_view name, std::string_view value) {
  return AddToEach({std::string(name)}, value);
}

Status SubQueueStore::AddToEach(const std::vector<std::string>& names, std::string_view value) {
  const Addition addition{names, value};
  return add(std::span(&addition, 1), std::nullopt);
}

Status SubQueueStore::AddFannedOut(std::span<const Addition> additions, std::uint64_t mark) {
  return add(additions, mark);
}

std::uint64_t SubQueueStore::FanOutMark() const {
  std::lock_guard lock(mapMu_);
  return fanOutMark_;
}

Status SubQueueStore::add(std::span<const Addition> additions, std::optional<std::uint64_t> mark) {
  std::vector<std::function<void()>> woken;
  // The lambda's scope ends the hold on opMu_ before any waker runs. If addLocked fails, woken is
  // still empty, since it is filled only after the write.
  Status added = [&] {
    std::lock_guard op(opMu_);
    return addLocked(additions, mark, woken);
  }();
  for (auto& wake : woken) wake();
  return added;
}

Status SubQueueStore::addLocked(std::span<const Addition> additions, std::optional<std::uint64_t> mark,
                                std::vector<std::function<void()>>& woken) {
  if (!db_) return Fail(closedError());
  // Work on copies so that a failed write leaves memory as the disk is.
  std::unordered_map<std::string, Counters> updated;
  leveldb::WriteBatch batch;
  std::uint64_t added = 0;
  for (const auto& addition : additions) {
    for (const auto& name : addition.names) {
      if (name.empty()) return Fail("sub-queue name is empty");
      if (isRemoved(name)) continue;  // its subscriber was removed after this job read it
      // A name that occurs again in the same call continues from the updated copy, not from the
      // stored counters: with tail 4, two additions get sequences 5 and 6 instead of both writing
      // 5.
      auto it = updated.find(name);
      if (it == updated.end()) {
        auto loaded = countersLocked(name);
        if (!loaded) return std::unexpected(loaded.error());
        it = updated.emplace(name, *loaded).first;
      }
      Counters& c = it->second;
      c.tail += 1;
      c.exists = true;
      batch.Put(itemKey(name, c.tail), leveldb::Slice(addition.value.data(), addition.value.size()));
      ++added;
    }
  }
  // A given mark is written even when no item was added, so the mark still advances past messages
  // that had no remaining subscriber.
  if (added == 0 && !mark) return Ok();
  // Each sub-queue's counters once, as they stand after all its additions.
  for (const auto& [name, c] : updated) batch.Put(countersKey(name), countersValue(c.head, c.tail));
  std::uint64_t total;
  {
    std::lock_guard lock(mapMu_);
    total = total_ + added;
  }
  if (added > 0) batch.Put(kTotalKey, numberValue(total));
  if (mark) batch.Put(kFanOutMarkKey, numberValue(*mark));
  leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return Fail(s.ToString());
  // The counters change and the waker is taken out under one hold of mapMu_. WakeOnAddition
  // therefore either left its waker before this point, and it is found here, or sees the new item
  // and returns 0; no addition goes unnoticed.
  std::lock_guard lock(mapMu_);
  for (auto& [name, c] : updated) {
    counters_[name] = c;
    if (wakers_.empty()) continue;
    if (auto w = wakers_.find(name); w != wakers_.end()) {
      woken.push_back(std::move(w->second.wake));
      wakers_.erase(w);
    }
  }
  total_ = total;
  if (mark) {
    fanOutMark_ = *mark;
    // A horizon equal to the mark is already reached: mark 7 drops entries with horizon 7 and
    // keeps those with 8.
    std::erase_if(removed_, [&](const auto& r) { return r.second <= fanOutMark_; });
  }
  return Ok();
}

Result<std::string> SubQueueStore::Take(std::string_view nameView) {
  std::lock_guard op(opMu_);
  if (!db_) return Fail(closedError());
  std::string name(nameView);
  auto loaded = countersLocked(name);
  if (!loaded) return std::unexpected(loaded.error());
  Counters c = *loaded;
  if (!c.exists) return Fail("sub-queue does not exist");
  if (c.head >= c.tail) return Fail("sub-queue is empty");
  // head is the last sequence taken, so with head 2 and tail 5 the next item is 3, and head
  // becomes 3.
  std::uint64_t seq = c.head + 1;
  std::string key = itemKey(name, seq);
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), key, &value);
  if (!s.ok()) return Fail(s.ToString());
  std::uint64_t total;
  {
    std::lock_guard lock(mapMu_);
    total = total_ > 0 ? total_ - 1 : 0;
  }
  // Item deletion, new head and total go in one batch, so a crash can't leave the head pointing
  // before an item that is gone.
  leveldb::WriteBatch batch;
  batch.Delete(key);
  batch.Put(countersKey(name), countersValue(seq, c.tail));
  batch.Put(kTotalKey, numberValue(total));
  s = db_->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return Fail(s.ToString());
  c.head = seq;
  std::lock_guard lock(mapMu_);
  counters_[name] = c;
  total_ = total;
  return value;
}

std::optional<bool> SubQueueStore::Pending(std::string_view name) const {
  std::lock_guard lock(mapMu_);
  auto it = counters_.find(std::string(name));
  if (it == counters_.end()) return std::nullopt;
  return it->second.head < it->second.tail;
}

std::uint64_t SubQueueStore::WakeOnAddition(std::string_view nameView, std::function<void()> wake) {
  std::lock_guard lock(mapMu_);
  std::string name(nameView);
  auto it = counters_.find(name);
  // A loaded name that has no record passes this test, as its head and tail are both 0. Tickets
  // start at 1, which leaves 0 free to mean that no waker was kept.
  if (it == counters_.end() || it->second.head < it->second.tail) return 0;
  std::uint64_t ticket = ++lastTicket_;
  wakers_.insert_or_assign(std::move(name), Waker{ticket, std::move(wake)});
  return ticket;
}

void SubQueueStore::ForgetWaker(std::string_view name, std::uint64_t ticket) {
  std::function<void()> dropped;  // destroyed outside the lock
  // Locked after dropped is declared: locals are destroyed in reverse order, so the mutex is
  // released before the callable and whatever it captured are destroyed.
  std::lock_guard lock(mapMu_);
  auto it = wakers_.find(std::string(name));
  if (it == wakers_.end() || it->second.ticket != ticket) return;
  dropped = std::move(it->second.wake);
  wakers_.erase(it);
}

std::uint64_t SubQueueStore::Total() const {
  std::lock_guard lock(mapMu_);
  return total_;
}

bool SubQueueStore::isRemoved(const std::string& name) const {
  std::lock_guard lock(mapMu_);
  return !removed_.empty() && removed_.contains(name);
}

// Names are handled one by one, so a failure leaves the earlier ones removed. Holding opMu_
// throughout keeps an addition from recreating a sub-queue between its deletion and its entry in
// removed_. A horizon at or below the current mark needs no entry.
Status SubQueueStore::Remove(const std::vector<std::string>& names, std::uint64_t horizon) {
  std::lock_guard op(opMu_);
  if (!db_) return Fail(closedError());
  for (const auto& name : names) {
    if (auto s = removeLocked(name); !s) return s;
    std::lock_guard lock(mapMu_);
    if (horizon > fanOutMark_) removed_.insert_or_assign(name, horizon);
  }
  return Ok();
}

Status SubQueueStore::removeLocked(const std::string& name) {
  auto loaded = countersLocked(name);
  if (!loaded) return std::unexpected(loaded.error());
  const Counters c = *loaded;
  std::uint64_t total;
  {
    std::lock_guard lock(mapMu_);
    // Takes off the items still waiting: a total of 10 with head 2 and tail 5 becomes 7. The min
    // keeps the unsigned subtraction from wrapping below 0.
    total = total_ - std::min(total_, c.tail - c.head);
  }
  if (c.exists) {
    leveldb::WriteBatch batch;
    // Items up to head were deleted when taken, so only head + 1 to tail remain.
    for (std::uint64_t seq = c.head + 1; seq <= c.tail; ++seq) batch.Delete(itemKey(name, seq));
    batch.Delete(countersKey(name));
    batch.Put(kTotalKey, numberValue(total));
    leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch);
    if (!s.ok()) return Fail(s.ToString());
  }
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mapMu_);
  counters_.erase(name);
  total_ = total;
  if (auto w = wakers_.find(name); w != wakers_.end()) {
    dropped = std::move(w->second.wake);
    wakers_.erase(w);
  }
  return Ok();
}

void SubQueueStore::Revive(std::string_view name) {
  std::lock_guard lock(mapMu_);
  removed_.erase(std::string(name));
}

Status SubQueueStore::Close() {
  std::lock_guard op(opMu_);
  // opMu_ ensures no operation is using the database when it is destroyed; later ones find db_
  // null and fail. Remaining wakers are dropped without being called, while the total and the mark
  // keep their last values.
  db_.reset();
  std::unordered_map<std::string, Waker> dropped;  // destroyed outside the lock
  std::lock_guard lock(mapMu_);
  counters_.clear();
  removed_.clear();
  dropped.swap(wakers_);
  return Ok();
}

}  // namespace voltarine::distribution
