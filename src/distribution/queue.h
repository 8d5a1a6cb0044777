// The persistent subscriber queue.
//
// Every published message is written once, in the message store (F/msg.db,
// F = the queue's folder: H/N by default, H = home folder, N = queue name):
// its payload under the key "<save time in ns> <type>" and, in the same
// atomic write, its place in the message log "log:<sequence>" (see
// subscriber_cursors.h; sequences follow the enqueue order). Nothing is
// written per subscriber when a message is saved: each subscriber keeps a
// cursor, the sequence of the last message it took, and takes the next
// message of its types after it. Subscriptions are records
// "subscriptions:<type> &<name>:<subscriber id>" of the message store whose
// value is the first sequence they cover (8 bytes big-endian; empty: every
// message), so a subscriber gets the messages of its types saved after it
// subscribed. A message queued under a broker message id leaves
// "queued:<id>" (its value the message's key) until the cleanup deletes the
// message.
// A subscriber takes its messages one at a time with DequeuePayload; delivery
// is at most once (its cursor is written past the message before the payload
// is handed over). A cleanup task, started by Open and stopped by Close,
// deletes the messages saved at or before now minus the time-to-live
// (Vacuum) with their log records: what a subscriber has not taken by then
// it does not get. A take whose payload the cleanup deleted meanwhile comes
// out of DequeuePayload as ErrStaleMessage.
//
// A folder written by the earlier layout (one sub-queue per subscriber) is
// migrated by the first Open: every message still waiting in a sub-queue, or
// waiting for its fan-out, gets a log record, each subscriber a cursor just
// before the first message it was still to take, in one write; then
// F/subs.db is removed. The earlier layout's records, which the migration
// reads on its own:
//   F/subs.db, a LevelDB of its own:
//     item:     <subscriber id> 0x00 <sequence, 8 bytes big-endian, first 1>
//               -> a message key, in order within a subscriber
//     counters: <subscriber id> ":data" -> head, tail (8 bytes big-endian
//               each); total: 0x00 ":main_data" (neither is read)
//     mark:     0x00 ":fanout_mark" -> the last fan-out sequence whose items
//               are written, 8 bytes big-endian (absent before the first)
//   the message store: "fanout:" <sequence, 8 bytes big-endian> -> a message
//     key, written with its payload; those above the mark were never put
//     into the sub-queues (a crash or a close before their fan-out)
// The message, subscription and "queued:" records are those of this layout.
//
// Subscriber ids are durable and cost disk, so they are bounded: the queue
// knows at most a maximum of them (MaxSubscriberIdsQueueOption; see
// subscriber_ids.h), and a new id beyond it is not admitted
// (AdmitSubscriberId). Each id has a record "seen:<subscriber id>" (its value
// the time it was last seen, in ns, as decimal text), written when it
// subscribes and, while it has a connection, by every cleanup; the cleanup
// removes the ids without a connection not seen for longer than the
// time-to-live: their subscription, seen and cursor records.
// (An id whose store has no seen record yet counts as seen at the Open.)
//
// Ownership and threads: made by NewQueue (touches no disk) and shared by the
// message server, its pollers and the loader. Every operation may be called
// from any thread. The message store is LevelDB (safe for concurrent use).
// The store's lifetime is guarded so that an operation racing with Close
// fails with "queue was not opened yet" instead of touching a closed store.
// Failures are error values with the texts below; ErrStaleMessage is
// recognised by identity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/result.h"
#include "core/task.h"
#include "distribution/subscriber_cursors.h"
#include "distribution/subscriber_ids.h"

namespace leveldb {
class DB;
class Snapshot;
}  // namespace leveldb

namespace voltarine::distribution {

// "message is stale": a sub-queue item named a message the cleanup deleted.
const Error& ErrStaleMessage();

class Queue;
struct EarlierSubQueues;
struct EarlierFanOut;

// Wall-clock time in nanoseconds since 1970; replaceable for tests.
using QueueClock = std::function<std::int64_t()>;

// Keeps the id of one connected subscriber seen for as long as it lives
// (see Queue::MarkConnected); movable, not copyable.
class ConnectedSubscriber {
 public:
  ConnectedSubscriber(std::shared_ptr<SubscriberIds> ids, std::string id, QueueClock clock);
  ConnectedSubscriber(ConnectedSubscriber&&) noexcept = default;
  ConnectedSubscriber& operator=(ConnectedSubscriber&&) noexcept = default;
  ~ConnectedSubscriber();

 private:
  std::shared_ptr<SubscriberIds> ids_;  // empty once moved from
  std::string id_;
  QueueClock clock_;
};

// A construction setting of a Queue; options are applied in the order given.
class QueueOption {
 public:
  explicit QueueOption(std::function<void(Queue&)> set) : set_(std::move(set)) {}
  void set(Queue& q) const { set_(q); }

 private:
  std::function<void(Queue&)> set_;
};

QueueOption TTLInSecondsQueueOption(std::uint64_t seconds);
QueueOption CleanupIntervalQueueOption(std::chrono::nanoseconds interval);
// The clock used for message keys and the cleanup cutoff (tests).
QueueOption ClockQueueOption(QueueClock clock);
// The queue's folder in place of H/N (made, with its parents, by Open).
QueueOption FolderQueueOption(std::string folder);
// The most subscriber ids the queue knows; a new one beyond it is refused
// (10,000 unless set).
QueueOption MaxSubscriberIdsQueueOption(std::uint64_t max);

class Queue {
 public:
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Opens the message store (migrating a folder of the earlier layout, see
  // above), loads the log and the cursors and starts the cleanup task. A
  // cleanup interval of zero or less is replaced by one second (logged).
  // Fails when a store cannot be opened, e.g. when another Open holds the
  // same folder, or the earlier layout cannot be migrated.
  [[nodiscard]] Status Open();
  // Stops the cleanup and closes the store.
  [[nodiscard]] Status Close();

  // Saves payload once, with its log record, in one atomic write, and wakes
  // the subscribers of messageType waiting (those subscribed at the time of
  // the save get it). Returns once the save is written. With a messageId, a
  // message is queued once: a later call with the same id (a redelivery)
  // does nothing while the first copy is kept (until the cleanup deletes
  // it); the id is recorded in the same write as the payload. Errors are of
  // kind kQueueFailure.
  [[nodiscard]] Status Enqueue(std::string_view messageType, std::string_view payload,
                               std::string_view messageId = {});
  // Messages saved whose delivery to the subscribers still needs work
  // before they can take them: always 0 (a saved message can be taken at
  // once; kept for the metrics).
  std::uint64_t FanOutBacklog() const;

  // Takes the subscriber's next message: its payload, or ErrStaleMessage, or
  // an error. Delivery is at most once: the cursor is past the message
  // whatever the caller then does with the payload.
  [[nodiscard]] Result<std::string> DequeuePayload(std::string_view subscriberId);
  // Whether a message waits for the subscriber, answered from memory;
  // nullopt for an id that never subscribed, or while the queue is not open.
  std::optional<bool> HasPending(std::string_view subscriberId) const;
  // Leaves wake for the next message saved for the subscriber when none
  // waits now (called once, on the enqueuing thread, after the message is
  // written; it must return at once). Returns the ticket for ForgetWaker,
  // or 0, keeping nothing, when a message waits, the id never subscribed or
  // the queue is not open.
  std::uint64_t WakeOnAddition(std::string_view subscriberId, std::function<void()> wake);
  // Drops the subscriber's waker of ticket if it was neither called nor
  // replaced.
  void ForgetWaker(std::string_view subscriberId, std::uint64_t ticket);
  // Messages waiting for all subscribers together (a message for two
  // subscribers counts twice), answered from memory; nullopt while the
  // queue is not open.
  std::optional<std::uint64_t> PendingTotal() const;

  // The message server holds one handle per subscriber connection while it
  // is served (the server counts its connections itself). The handle keeps
  // the id seen: the cleanup does not remove it while the handle lives. Any
  // thread, no lock.
  [[nodiscard]] ConnectedSubscriber MarkConnected(std::string_view subscriberId) const;

  // Whether subscriberId may subscribe: an id the queue knows always may; a
  // new one while fewer than the maximum are known, and is counted from then
  // on. Memory only, writes nothing; false while the queue is not open.
  bool AdmitSubscriberId(std::string_view subscriberId);
  // Subscriber ids known now; 0 while the queue is not open.
  std::size_t KnownSubscriberIds() const;
  // Writes to the subscriptions since the queue was made: each Subscribe,
  // each type of an Unsubscribe, each cleanup that removed subscriber ids
  // (for the metrics; any thread, no lock).
  std::uint64_t SubscriptionChanges() const { return subscriptionChanges_.load(); }

  // Writes the subscriptions and the seen record of subscriberId in one
  // atomic write; the id is known from then on, whatever the maximum.
  // An empty list subscribes to every type the queue serves; on a queue open
  // to every type (made with no types), to every type that will ever be
  // queued, under the subscription kEveryType.
  [[nodiscard]] Status Subscribe(std::string_view subscriberId, const std::vector<std::string>& messageTypes);
  // An empty list unsubscribes from nothing.
  [[nodiscard]] Status Unsubscribe(std::string_view subscriberId, const std::vector<std::string>& messageTypes);
  // Deletes, in one atomic batch, every message saved at or before now minus
  // the time-to-live, with its log record; then writes the seen records of the ids with a
  // connection and removes the ids last seen before that cutoff (see above).
  [[nodiscard]] Status Vacuum();
  // Removes the store's folders (msg.db, and subs.db of the earlier
  // layout); only while the queue is not open.
  [[nodiscard]] Status Clear();

  const std::string& name() const { return name_; }
  std::uint64_t timeToLiveInSeconds() const { return timeToLiveInSeconds_; }
  std::chrono::nanoseconds cleanupInterval() const { return cleanupInterval_; }
  bool isOpen() const { return isOpen_.load(); }

 private:
  friend Result<std::shared_ptr<Queue>> NewQueue(std::stop_token, std::string,
                                                 const std::vector<std::string>&, std::vector<QueueOption>);
  friend QueueOption TTLInSecondsQueueOption(std::uint64_t);
  friend QueueOption CleanupIntervalQueueOption(std::chrono::nanoseconds);
  friend QueueOption ClockQueueOption(QueueClock);
  friend QueueOption FolderQueueOption(std::string);
  friend QueueOption MaxSubscriberIdsQueueOption(std::uint64_t);

  Queue(std::stop_token ctx, std::string name, std::vector<std::string> messageTypes);

  [[nodiscard]] Result<std::string> getMessageStorePath() const;
  [[nodiscard]] Result<std::string> getPrefixQueuePath() const;
  [[nodiscard]] Result<std::filesystem::path> queueFolder() const;
  [[nodiscard]] Status connectToMessageStore();
  // Migrates a sub-queue store of the earlier layout, when there is one.
  [[nodiscard]] Status migrateEarlierLayout();
  // Its write: the log, the cursors, the fan-out records deleted.
  [[nodiscard]] Status writeMigration(const EarlierSubQueues& subQueues, const EarlierFanOut& fanOut);
  // Loads the log, the subscriptions and the cursors into cursors_.
  [[nodiscard]] Status loadCursors();
  // Closes the store; with storesMu_ held exclusively.
  void closeStores();
  [[nodiscard]] Result<Task> makeCleanupTask();
  [[nodiscard]] Status enqueue(std::string_view messageType, std::string_view payload, std::string_view messageId);
  [[nodiscard]] Result<std::int64_t> saveDataToStore(std::string_view messageType, std::string_view payload,
                                                     std::string_view marker, std::uint64_t seq);
  std::string getSubscriptionKeySeparator() const;
  std::string getSubscriptionKey(std::string_view messageType, std::string_view subscriberId) const;
  std::string getEndedSubscriptionKey(std::string_view messageType, std::string_view subscriberId) const;
  // The subscriber id of a subscription (or ended subscription) record's
  // key; empty when it is not one.
  std::string_view subscriberIdOf(std::string_view subscriptionKey) const;
  // Reads the known ids from the subscription and seen records (Open).
  [[nodiscard]] Status loadSubscriberIds();
  // Vacuum's second step: the seen records of the connected ids, and the
  // removal of the ids not seen since cutoff.
  [[nodiscard]] Status expireSubscriberIds(std::int64_t now, std::int64_t cutoff);
  [[nodiscard]] Status clear();

  // Constant after NewQueue.
  std::stop_token ctx_;
  const std::string name_;
  const std::vector<std::string> messageTypes_;
  std::uint64_t timeToLiveInSeconds_ = 21600;
  std::chrono::nanoseconds cleanupInterval_ = std::chrono::hours(1);
  QueueClock clock_;
  std::string folder_;  // empty: H/N
  std::uint64_t maxSubscriberIds_ = 10000;
  std::shared_ptr<SubscriberIds> ids_;  // made by NewQueue; filled by Open, emptied by Close

  // The store and the cursors: set by Open, reset by Close under the
  // exclusive lock; operations use them under the shared lock.
  mutable std::shared_mutex storesMu_;
  std::unique_ptr<leveldb::DB> store_;
  std::unique_ptr<SubscriberCursors> cursors_;
  std::atomic<bool> isOpen_ = false;

  // The cleanup task and its worker: Open and Close, under lifecycleMu_.
  std::mutex lifecycleMu_;
  std::optional<Task> cleanupTask_;
  std::thread cleanupThread_;

  // Held by Enqueue from its check of the message id to the log's update,
  // and by Subscribe while it writes: keys and sequences are given, saved
  // and logged in one order, and a subscription's first sequence is the
  // next one saved.
  std::mutex enqueueMu_;
  std::int64_t lastKeyTime_ = 0;  // the last time used in a message key (keeps keys unique and increasing)
  std::uint64_t nextSeq_ = 1;     // set by Open
  // Held while subscription and seen records are written or removed:
  // Subscribe and the cleanup's removal of ids do not interleave.
  std::mutex subscriptionsMu_;
  // Subscription records written or deleted so far, counted after each
  // write.
  std::atomic<std::uint64_t> subscriptionChanges_ = 0;
};

// The subscription, on a queue open to every type, of a subscriber who
// named none: it receives every message, whatever its type, once.
inline constexpr std::string_view kEveryType = "*";

// A new queue, not open; touches no disk. The error is always empty. With no
// messageTypes, the queue serves every type.
[[nodiscard]] Result<std::shared_ptr<Queue>> NewQueue(std::stop_token ctx, std::string name,
                                                      const std::vector<std::string>& messageTypes,
                                                      std::vector<QueueOption> options = {});

}  // namespace voltarine::distribution
