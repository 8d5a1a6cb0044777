// The earlier layout's subscriber store (F/subs.db): one first-in first-out
// sub-queue per subscriber, on LevelDB. The queue no longer writes it (one
// message log and a cursor per subscriber, distribution/queue.h, whose first
// Open migrates such a folder, reading these records on its own); the tests
// keep it to write a folder of that layout, as the program once did.
//
// Each sub-queue is named by a subscriber id; its items are message keys of
// the message store. The on-disk layout is part of the queue's format:
//   item:      <name> 0x00 <sequence, 8 bytes big-endian, first item is 1> -> value
//   counters:  <name> ":data" -> head, tail (two 8-byte big-endian numbers:
//              the last item taken and the last item added; empty when equal)
//   total:     0x00 ":main_data" -> items in all sub-queues, 8 bytes big-endian
//   mark:      0x00 ":fanout_mark" -> the queue's last fan-out sequence whose
//              additions are written (AddFannedOut), 8 bytes big-endian;
//              absent until the first such write
// A sub-queue exists from its first addition on; taking its last item leaves
// its counters behind; Remove deletes its items and counters. (No sub-queue name is empty, so no item or counters
// key starts with 0x00.)
//
// The store is the only writer of its records, so it keeps the counters in
// memory (loaded on first use of a name) and an empty sub-queue is recognised
// without reading the disk. Every addition and taking writes its item and the
// counters in one atomic batch.
//
// A reader of an empty sub-queue need not ask again and again: it leaves a
// waker (WakeOnAddition), which the next addition to that sub-queue calls
// once, after the addition is written, on the adding thread and under no
// lock of the store. A waker must return at once (e.g. post to the
// reader's own thread) and must not call the store.
//
// Thread safety: every operation may be called from any thread; operations
// are serialised under the store's own lock. Pending(), WakeOnAddition()
// and ForgetWaker() take only a short lock on the in-memory counters,
// never waiting for a write in progress.
// Failures come back as errors with LevelDB's text; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace leveldb {
class DB;
}

namespace voltarine::distribution {

class SubQueueStore {
 public:
  // Opens (creating when missing) the store in the folder at path.
  [[nodiscard]] static Result<std::unique_ptr<SubQueueStore>> Open(const std::string& path);
  ~SubQueueStore();
  SubQueueStore(const SubQueueStore&) = delete;
  SubQueueStore& operator=(const SubQueueStore&) = delete;

  // Adds value at the tail of the named sub-queue, creating it if needed.
  [[nodiscard]] Status Add(std::string_view name, std::string_view value);

  // Adds value at the tail of every named sub-queue, in one atomic write:
  // the same records, in the same order per sub-queue, as one Add each.
  [[nodiscard]] Status AddToEach(const std::vector<std::string>& names, std::string_view value);

  // One message's key for the sub-queues of its subscribers (views of the
  // caller's, for the length of the call).
  struct Addition {
    std::span<const std::string> names;
    std::string_view value;
  };
  // Makes the additions in the order given (as one AddToEach each) and sets
  // the fan-out mark to mark, all in one atomic write: after a crash, either
  // all of them and the mark are on disk or none is (see fan_out.h).
  [[nodiscard]] Status AddFannedOut(std::span<const Addition> additions, std::uint64_t mark);
  // The fan-out mark: read at Open (0 when there is none), then the last one
  // written.
  std::uint64_t FanOutMark() const;

  // Takes (and removes) the value at the head of the named sub-queue; fails
  // when the sub-queue does not exist or is empty.
  [[nodiscard]] Result<std::string> Take(std::string_view name);

  // Whether the named sub-queue holds an item, from memory alone; nullopt
  // when its counters have not been loaded yet (Take loads them).
  std::optional<bool> Pending(std::string_view name) const;

  // Leaves wake for the next addition to the named sub-queue when it is
  // empty now, in place of any waker it had; returns the waker's ticket for
  // ForgetWaker. Returns 0 and keeps nothing when the sub-queue holds an
  // item or its counters are not loaded yet: the caller takes or loads
  // them (Take) at once.
  std::uint64_t WakeOnAddition(std::string_view name, std::function<void()> wake);

  // Drops the named sub-queue's waker if it is still the one of ticket
  // (it may have been called, or replaced, meanwhile).
  void ForgetWaker(std::string_view name, std::uint64_t ticket);

  // Items in all sub-queues.
  std::uint64_t Total() const;

  // Deletes the named sub-queues, items and counters (one atomic write per
  // name), for subscribers whose subscriptions are gone. A fan-out job may
  // still name them (its subscribers were read before the subscriptions were
  // deleted): additions to a removed name are dropped until the fan-out mark
  // reaches horizon, the last fan-out sequence that may name it, or until
  // Revive.
  [[nodiscard]] Status Remove(const std::vector<std::string>& names, std::uint64_t horizon);
  // Takes additions to name again (it subscribed anew).
  void Revive(std::string_view name);

  // Closes the database; every later operation fails.
  [[nodiscard]] Status Close();

 private:
  struct Counters {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    bool exists = false;
  };

  struct Waker {
    std::uint64_t ticket = 0;
    std::function<void()> wake;
  };

  SubQueueStore(std::unique_ptr<leveldb::DB> db, std::uint64_t total, std::uint64_t mark);
  // The additions (and the mark, when given) in one write, then their
  // wakers called outside the locks.
  [[nodiscard]] Status add(std::span<const Addition> additions, std::optional<std::uint64_t> mark);
  // add with opMu_ held; moves the wakers of the sub-queues it added to into
  // woken.
  [[nodiscard]] Status addLocked(std::span<const Addition> additions, std::optional<std::uint64_t> mark,
                                 std::vector<std::function<void()>>& woken);
  // The counters of name, read from disk the first time; opMu_ held.
  [[nodiscard]] Result<Counters> countersLocked(const std::string& name);
  // Whether additions to name are dropped (see Remove).
  bool isRemoved(const std::string& name) const;
  // Deletes one sub-queue; opMu_ held.
  [[nodiscard]] Status removeLocked(const std::string& name);

  // opMu_ serialises operations and guards db_. mapMu_ guards the in-memory
  // copies below (held only briefly, never across a disk access).
  std::mutex opMu_;
  std::unique_ptr<leveldb::DB> db_;
  mutable std::mutex mapMu_;
  std::unordered_map<std::string, Counters> counters_;
  std::uint64_t total_ = 0;
  std::uint64_t fanOutMark_ = 0;
  std::unordered_map<std::string, Waker> wakers_;
  std::uint64_t lastTicket_ = 0;
  // Removed names whose additions are dropped, each until the fan-out mark
  // reaches its horizon.
  std::unordered_map<std::string, std::uint64_t> removed_;
};

}  // namespace voltarine::distribution
