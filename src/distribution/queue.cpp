/*
 * Keeps a message queue in one LevelDB store, where a message is saved once under "<time> <type>"
 * and a numbered log record points to it. Subscribers don't get copies: cursors_ holds in memory
 * how far each one has read the log, and Open rebuilds it from the store. Enqueue writes the store
 * first and then tells cursors_, DequeuePayload asks cursors_ for a key and reads its payload, and
 * a cleanup thread runs Vacuum to delete what has outlived the time-to-live. Operations on the
 * store share storesMu_, which Open and Close take exclusively; where several locks are held, the
 * order is storesMu_, subscriptionsMu_, enqueueMu_.
 */
#include "distribution/queue.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "core/log.h"
#include "distribution/leveldb_open.h"

namespace voltarine::distribution {

namespace {

constexpr std::string_view kNotOpen = "queue was not opened yet";
constexpr std::string_view kSubscriptionPrefix = "subscriptions:";
// "unsubscribed:<type> &<name>:<subscriber id>" -> the first and the last
// sequence (8 bytes big-endian each) the ended subscription covers; kept
// until the subscriber has taken them or the cleanup deleted them.
constexpr std::string_view kEndedPrefix = "unsubscribed:";
// "queued:<message id>" -> the key of the saved message: the message was
// queued once and is not queued again. Sorts after every message key.
constexpr std::string_view kQueuedPrefix = "queued:";
// "seen:<subscriber id>" -> when the id was last seen, ns as decimal text.
constexpr std::string_view kSeenPrefix = "seen:";
// The highest log sequence the cleanup has deleted, 8 bytes big-endian: the
// log's sequences go on above it when the cleanup emptied the log.
constexpr std::string_view kLastDeletedKey = "log-deleted-to";
// Written with the migration of a folder of the earlier layout: its
// sub-queue store, when still there, is only left to remove.
constexpr std::string_view kMigratedKey = "layout:cursors";
// Followed by an 8-byte sequence, with a message key as the value. Only the migration reads these
// records, and it deletes them in the batch that replaces them.
constexpr std::string_view kOldFanOutPrefix = "fanout:";
// The cleanup period used when the configured one is zero or less.
constexpr std::chrono::nanoseconds kFallbackCleanupInterval = std::chrono::seconds(1);

std::int64_t systemClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::filesystem::path> homeFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset: a path built from it would be relative to the working
  // directory.
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::filesystem::path(home);
}

// Opens (creating with its parent folders) a LevelDB store with the default
// options, Snappy-compressed blocks included.
Result<std::unique_ptr<leveldb::DB>> openStore(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Failf("mkdir {}: {}", path, ec.message());
  return OpenLevelDb(path);
}

// The slice points at v's bytes without copying them, so they must outlive the LevelDB call that
// uses it.
leveldb::Slice slice(std::string_view v) { return leveldb::Slice(v.data(), v.size()); }

std::string seenKey(std::string_view subscriberId) { return fmt::format("{}{}", kSeenPrefix, subscriberId); }

// A seen record's time; nullopt when it is not a decimal number.
std::optional<std::int64_t> seenTime(std::string_view value) {
  std::int64_t t = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
  // The number must fill the whole value: "12x" parses as 12 but ends early, so it is rejected.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return t;
}

}  // namespace

const Error& ErrStaleMessage() {
  static const Error stale("message is stale");
  return stale;
}

// An option only holds a change; NewQueue applies it. Options run in the order given, so of two
// that set the same field the later one wins.
QueueOption TTLInSecondsQueueOption(std::uint64_t seconds) {
  return QueueOption([seconds](Queue& q) { q.timeToLiveInSeconds_ = seconds; });
}

QueueOption CleanupIntervalQueueOption(std::chrono::nanoseconds interval) {
  return QueueOption([interval](Queue& q) { q.cleanupInterval_ = interval; });
}

QueueOption ClockQueueOption(QueueClock clock) {
  return QueueOption([clock = std::move(clock)](Queue& q) { q.clock_ = clock; });
}

QueueOption FolderQueueOption(std::string folder) {
  return QueueOption([folder = std::move(folder)](Queue& q) { q.folder_ = folder; });
}

QueueOption MaxSubscriberIdsQueueOption(std::uint64_t max) {
  return QueueOption([max](Queue& q) { q.maxSubscriberIds_ = max; });
}

Result<std::shared_ptr<Queue>> NewQueue(std::stop_token ctx, std::string name,
                                        const std::vector<std::string>& messageTypes,
                                        std::vector<QueueOption> options) {
  std::shared_ptr<Queue> q(new Queue(std::move(ctx), std::move(name), messageTypes));
  for (const auto& option : options) option.set(*q);
  // Made after the options have run, because MaxSubscriberIdsQueueOption may have changed the
  // limit passed here.
  q->ids_ = std::make_shared<SubscriberIds>(q->maxSubscriberIds_);
  return q;
}

Queue::Queue(std::stop_token ctx, std::string name, std::vector<std::string> messageTypes)
    : ctx_(std::move(ctx)), name_(std::move(name)), messageTypes_(std::move(messageTypes)),
      clock_(systemClock) {}

Queue::~Queue() {
  // The cleanup thread works on this object through a plain pointer, so Close must join it before
  // the members are destroyed.
  if (isOpen_.load()) (void)Close();  // a failure here has nobody to go to
}

Result<std::string> Queue::getMessageStorePath() const {
  auto folder = queueFolder();
  if (!folder) return std::unexpected(folder.error());
  return (*folder / "msg.db").string();
}

// The sub-queue store of the earlier layout. migrateEarlierLayout reads and then removes it, and
// clear deletes whatever is left of it.
Result<std::string> Queue::getPrefixQueuePath() const {
  auto folder = queueFolder();
  if (!folder) return std::unexpected(folder.error());
  return (*folder / "subs.db").string();
}

Result<std::filesystem::path> Queue::queueFolder() const {
  // A configured folder is used as it stands, without the queue's name, and HOME is then not
  // needed at all. Otherwise the folder is $HOME/<name>.
  if (!folder_.empty()) return std::filesystem::path(folder_);
  auto home = homeFolder();
  if (!home) return std::unexpected(home.error());
  return *home / name_;
}

Status Queue::connectToMessageStore() {
  auto path = getMessageStorePath();
  if (!path) return std::unexpected(path.error());
  auto db = openStore(*path);
  if (!db) return std::unexpected(db.error());
  store_ = std::move(*db);
  return Ok();
}

Result<Task> Queue::makeCleanupTask() {
  auto interval = cleanupInterval_;
  if (interval <= std::chrono::nanoseconds::zero()) {
    Logf(LogLevel::kWarning, "queue {}: cleanup interval {}ns is not positive, cleaning up every {}s instead", name_,
         interval.count(), std::chrono::duration_cast<std::chrono::seconds>(kFallbackCleanupInterval).count());
    interval = kFallbackCleanupInterval;
  }
  // The task captures this without owning it, which holds because Close stops the task and joins
  // its thread before the stores go.
  return MakeTask(interval, [this] { (void)Vacuum(); });  // the next run tries again
}

void Queue::closeStores() {
  // cursors_ was built on *store_, so it has to go before the store does.
  cursors_.reset();
  store_.reset();  // LevelDB reports nothing on close
}

Status Queue::Open() {
  std::lock_guard life(lifecycleMu_);
  if (isOpen_.load()) return Fail("queue is already open");
  {
    std::unique_lock stores(storesMu_);
    if (auto s = connectToMessageStore(); !s) return s;
    // On a failure below, the store is closed again so that its lock file
    // does not stop a later Open.
    for (auto step : {&Queue::migrateEarlierLayout, &Queue::loadCursors, &Queue::loadSubscriberIds}) {
      if (auto s = (this->*step)(); !s) {
        closeStores();
        return s;
      }
    }
  }
  auto task = makeCleanupTask();
  if (!task) {
    std::unique_lock stores(storesMu_);
    closeStores();
    return std::unexpected(task.error());
  }
  cleanupTask_ = std::move(*task);
  // Set before the thread starts, since Vacuum refuses to run while isOpen_ is false. Until this
  // point other callers get kNotOpen, even though the stores are already loaded.
  isOpen_.store(true);
  cleanupThread_ = std::thread([task = &*cleanupTask_] { task->Start(); });
  return Ok();
}

Status Queue::Close() {
  std::lock_guard life(lifecycleMu_);
  if (!isOpen_.load()) return Fail(std::string(kNotOpen));
  // Cleared first, so that operations starting from now on are refused while the cleanup thread
  // winds down.
  isOpen_.store(false);
  cleanupTask_->Stop();
  // Joined before storesMu_ is taken: a running Vacuum needs that lock shared, so holding it
  // exclusively here while waiting for the thread would deadlock.
  if (cleanupThread_.joinable()) cleanupThread_.join();
  cleanupTask_.reset();
  // Waits for the operations still holding the lock shared, so none of them loses store_ or
  // cursors_ halfway. ids_ is emptied rather than replaced, because ConnectedSubscriber objects
  // share it.
  std::unique_lock stores(storesMu_);
  ids_->Clear();
  closeStores();
  return Ok();
}

// Writes the message, its queued-once marker and its log record in one batch, so a crash leaves
// all of them or none. The caller must hold enqueueMu_, which guards lastKeyTime_ and the choice
// of seq. Returns the time used in the key, which may differ from the clock's reading.
Result<std::int64_t> Queue::saveDataToStore(std::string_view messageType, std::string_view payload,
                                            std::string_view marker, std::uint64_t seq) {
  std::int64_t t = clock_();
  // Two saves must never share a key: a clock reading equal to (or behind)
  // the last one used moves one nanosecond past it.
  if (t <= lastKeyTime_) t = lastKeyTime_ + 1;
  // For example, after a save at 100, a reading of 100 gives 101, and a later reading of 90 gives
  // 102. Times thus rise together with the log sequences, which lets Vacuum stop its log scan at
  // the first record that is too new.
  lastKeyTime_ = t;
  std::string key = fmt::format("{}{}{}", t, " ", messageType);
  leveldb::WriteBatch batch;
  batch.Put(key, leveldb::Slice(payload.data(), payload.size()));
  // An empty marker means the message came without an id, so no later delivery can be recognised
  // as its repeat.
  if (!marker.empty()) batch.Put(leveldb::Slice(marker.data(), marker.size()), key);
  batch.Put(LogKey(seq), key);
  leveldb::Status s = store_->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return Fail(s.ToString());
  return t;
}

// Holds the queue's name, so that records of another queue in the same store can be told apart.
std::string Queue::getSubscriptionKeySeparator() const { return fmt::format(" &{}:", name_); }

std::string Queue::getSubscriptionKey(std::string_view messageType, std::string_view subscriberId) const {
  return fmt::format("{}{}{}{}", kSubscriptionPrefix, messageType, getSubscriptionKeySeparator(), subscriberId);
}

std::string Queue::getEndedSubscriptionKey(std::string_view messageType, std::string_view subscriberId) const {
  return fmt::format("{}{}{}{}", kEndedPrefix, messageType, getSubscriptionKeySeparator(), subscriberId);
}

// Cuts the id out of a subscription or ended-subscription key. In queue "q" the separator is "
// &q:", so "subscriptions:t &q:s1" gives "s1". The result is empty for other kinds of keys and for
// records of another queue; otherwise it is a view into the argument and lives only as long as
// that does.
std::string_view Queue::subscriberIdOf(std::string_view subscriptionKey) const {
  const std::string_view prefix = subscriptionKey.starts_with(kEndedPrefix) ? kEndedPrefix : kSubscriptionPrefix;
  if (!subscriptionKey.starts_with(prefix)) return {};
  const std::string separator = getSubscriptionKeySeparator();
  std::size_t at = subscriptionKey.find(separator, prefix.size());
  if (at == std::string_view::npos) return {};
  return subscriptionKey.substr(at + separator.size());
}

namespace {

// A log record's message key "<time> <type>", split; nullopt when malformed.
std::optional<std::pair<std::int64_t, std::string_view>> splitMessageKey(std::string_view key) {
  // Only the first space splits the key, so a type may contain spaces itself. The digits must
  // reach right up to that space.
  auto space = key.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::int64_t t = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + space, t);
  if (ec != std::errc() || end != key.data() + space) return std::nullopt;
  return std::pair{t, key.substr(space + 1)};
}

// The 8-byte big-endian number after prefix in key.
std::uint64_t sequenceAfter(const leveldb::Slice& key, std::size_t prefix) {
  // A tail that ReadSequence rejects counts as 0, which is never above a fan-out mark.
  return ReadSequence(std::string_view(key.data() + prefix, key.size() - prefix)).value_or(0);
}

}  // namespace

// What a sub-queue store of the earlier layout holds: the message keys still
// waiting in each sub-queue (oldest first) and the fan-out mark.
struct EarlierSubQueues {
  std::unordered_map<std::string, std::vector<std::string>> waiting;
  std::uint64_t fanOutMark = 0;
};

// The message keys of the fan-out records left in the message store:
// those above the mark were never fanned out.
struct EarlierFanOut {
  std::vector<std::string> pending;  // in sequence order
  std::vector<std::string> recordKeys;
};

namespace {

Result<EarlierSubQueues> readEarlierSubQueues(leveldb::DB& subs) {
  const std::string markKey = std::string(1, '\0') + ":fanout_mark";
  EarlierSubQueues out;
  std::unique_ptr<leveldb::Iterator> it(subs.NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string_view key(it->key().data(), it->key().size());
    if (key == markKey) out.fanOutMark = ReadSequence(std::string_view(it->value().data(), it->value().size())).value_or(0);
    if (key.empty() || key[0] == '\0') continue;  // the total and the mark
    // Items: <name> 0x00 <8-byte sequence>, in order within a name.
    if (key.size() > 9 && key[key.size() - 9] == '\0') {
      // The separator is looked for at a fixed distance from the end, because the sequence bytes
      // may be zero too. An 11-byte key "s1", 0x00 and 8 sequence bytes has its separator at index
      // 2 and gives the name "s1". The size test above rules out an empty name.
      out.waiting[std::string(key.substr(0, key.size() - 9))].push_back(it->value().ToString());
    }
  }
  if (!it->status().ok()) return Fail(it->status().ToString());
  return out;
}

// Collects every old record for deletion, but only those above the mark as messages still to log.
// With mark 7 and records 6, 7 and 8, recordKeys gets all three and pending only the message of 8.
Result<EarlierFanOut> readEarlierFanOut(leveldb::DB& store, std::uint64_t mark) {
  EarlierFanOut out;
  std::unique_ptr<leveldb::Iterator> it(store.NewIterator(leveldb::ReadOptions()));
  const leveldb::Slice prefix(kOldFanOutPrefix.data(), kOldFanOutPrefix.size());
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    out.recordKeys.push_back(it->key().ToString());
    if (sequenceAfter(it->key(), prefix.size()) > mark) out.pending.push_back(it->value().ToString());
  }
  if (!it->status().ok()) return Fail(it->status().ToString());
  return out;
}

// Message keys in save order (the time, then the key).
bool savedBefore(const std::string& a, const std::string& b) {
  auto ka = splitMessageKey(a), kb = splitMessageKey(b);
  // Times are compared as numbers, because as text "10 a" would sort before "9 a". Keys with equal
  // times, or that cannot be split, are compared as text.
  if (ka && kb && ka->first != kb->first) return ka->first < kb->first;
  return a < b;
}

}  // namespace

// Brings a folder of the earlier layout to the log layout, in two steps that a crash may separate:
// the new records and kMigratedKey are written first, then the old store is removed. If the crash
// comes between them, the next Open finds the key and only repeats the removal, so the sub-queues
// are not logged twice.
Status Queue::migrateEarlierLayout() {
  auto path = getPrefixQueuePath();
  if (!path) return std::unexpected(path.error());
  if (!std::filesystem::exists(*path)) {
    // A crash before the first fan-out of the earlier layout leaves only
    // fan-out records.
    auto fanOut = readEarlierFanOut(*store_, 0);
    if (!fanOut) return Failf("error reading fan-out records to migrate: {}", fanOut.error());
    if (fanOut->recordKeys.empty()) return Ok();
    return writeMigration(EarlierSubQueues{}, *fanOut);
  }
  std::string migrated;
  if (!store_->Get(leveldb::ReadOptions(), slice(kMigratedKey), &migrated).ok()) {
    auto opened = OpenLevelDb(*path);
    if (!opened) return Failf("error opening the sub-queue store to migrate: {}", opened.error());
    auto subQueues = readEarlierSubQueues(**opened);
    // Closes the old store before its folder is removed below. Its contents have been copied into
    // subQueues by now, so nothing refers to it any more.
    opened->reset();
    if (!subQueues) return Failf("error reading the sub-queue store to migrate: {}", subQueues.error());
    auto fanOut = readEarlierFanOut(*store_, subQueues->fanOutMark);
    if (!fanOut) return Failf("error reading fan-out records to migrate: {}", fanOut.error());
    if (auto s = writeMigration(*subQueues, *fanOut); !s) return s;
  }
  std::error_code ec;
  std::filesystem::remove_all(*path, ec);
  if (ec) return Failf("remove {}: {}", *path, ec.message());
  return Ok();
}

// Numbers the surviving messages from 1 and gives each subscriber the cursor just before its first
// one. Say A waits for k1 and k2, B for k2, C for nothing, and k3 was never fanned out. Then k1,
// k2 and k3 become 1, 2 and 3, caughtUp is 2, and the cursors are A = 0, B = 1 and C = 2, so k3 is
// still ahead of all three.
Status Queue::writeMigration(const EarlierSubQueues& subQueues, const EarlierFanOut& fanOut) {
  // The log: every message still waiting in a sub-queue, in save order, then
  // those never fanned out (saved after all of them). A message the cleanup
  // deleted is left out.
  std::vector<std::string> waiting;
  for (const auto& [name, keys] : subQueues.waiting) waiting.insert(waiting.end(), keys.begin(), keys.end());
  std::sort(waiting.begin(), waiting.end(), savedBefore);
  // A message waiting in several sub-queues appears once for each. Sorting has put the copies side
  // by side, which unique needs, and the log gets one record.
  waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
  leveldb::WriteBatch batch;
  std::unordered_map<std::string, std::uint64_t> seqOf;
  std::uint64_t seq = 0;
  auto log = [&](const std::string& key) {
    std::string payload;
    if (!store_->Get(leveldb::ReadOptions(), key, &payload).ok()) return;
    batch.Put(LogKey(++seq), key);
    seqOf.emplace(key, seq);
  };
  for (const auto& key : waiting) log(key);
  const std::uint64_t caughtUp = seq;  // a subscriber with nothing waiting: past the sub-queues' messages
  for (const auto& key : fanOut.pending) log(key);
  // Cursors: just before the first message a subscriber was still to take.
  std::unordered_map<std::string, std::uint64_t> cursors;
  std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
  // Subscribers without a waiting message are found only through their subscription records. They
  // start at caughtUp, and the loop after this one overrides that for names that have a sub-queue.
  for (it->Seek(slice(kSubscriptionPrefix)); it->Valid() && it->key().starts_with(slice(kSubscriptionPrefix)); it->Next()) {
    std::string_view id = subscriberIdOf(std::string_view(it->key().data(), it->key().size()));
    if (!id.empty()) cursors.emplace(std::string(id), caughtUp);
  }
  if (!it->status().ok()) return Failf("error reading subscriptions to migrate: {}", it->status().ToString());
  for (const auto& [name, keys] : subQueues.waiting) {
    // Stays at caughtUp + 1 when the cleanup has deleted all of the sub-queue's messages, which
    // makes the cursor caughtUp, as for a subscriber with nothing waiting.
    std::uint64_t first = caughtUp + 1;
    for (const auto& key : keys) {
      if (auto found = seqOf.find(key); found != seqOf.end()) first = std::min(first, found->second);
    }
    cursors.insert_or_assign(name, first - 1);
  }
  for (const auto& [id, cursor] : cursors) batch.Put(CursorKey(id), SequenceValue(cursor));
  for (const auto& key : fanOut.recordKeys) batch.Delete(key);
  batch.Put(slice(kMigratedKey), "1");
  leveldb::WriteOptions sync;
  // Forced to disk because the caller deletes the old store next: with an unsynced write, a power
  // failure could lose the new records after the old ones were gone.
  sync.sync = true;
  leveldb::Status s = store_->Write(sync, &batch);
  if (!s.ok()) return Failf("error writing the migrated queue: {}", s.ToString());
  Logf("queue {}: migrated to one log and a cursor per subscriber: {} messages waiting, {} subscribers", name_, seq,
       cursors.size());
  return Ok();
}

// Rebuilds cursors_ from the store and finds the next free sequence. That number must lie above
// every sequence the log, the cleanup, a subscription or a cursor has used, or a new message could
// land where a cursor has already passed. If the cleanup emptied the log after deleting up to 40,
// kLastDeletedKey still says 40 and the next message gets 41. A malformed record fails the load,
// and with it Open.
Status Queue::loadCursors() {
  cursors_ = std::make_unique<SubscriberCursors>(*store_, std::string(kEveryType));
  std::uint64_t last = 0;
  std::string deletedTo;
  leveldb::Status got = store_->Get(leveldb::ReadOptions(), slice(kLastDeletedKey), &deletedTo);
  if (got.ok()) last = ReadSequence(deletedTo).value_or(0);
  std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
  const leveldb::Slice log(kLogPrefix.data(), kLogPrefix.size());
  // The sequence is big-endian in the key, so LevelDB's byte order is also numeric order and the
  // messages load oldest first.
  for (it->Seek(log); it->Valid() && it->key().starts_with(log); it->Next()) {
    if (it->key().size() != log.size() + 8) return Failf("malformed log record key of {} bytes", it->key().size());
    const std::uint64_t seq = sequenceAfter(it->key(), log.size());
    auto key = splitMessageKey(std::string_view(it->value().data(), it->value().size()));
    if (!key) return Failf("malformed log record {}", seq);
    cursors_->LoadMessage(seq, key->first, key->second);
    last = std::max(last, seq);
  }
  const leveldb::Slice subscriptions = slice(kSubscriptionPrefix);
  const std::string separator = getSubscriptionKeySeparator();
  for (it->Seek(subscriptions); it->Valid() && it->key().starts_with(subscriptions); it->Next()) {
    const std::string_view key(it->key().data(), it->key().size());
    const std::size_t at = key.find(separator, kSubscriptionPrefix.size());
    if (at == std::string_view::npos) continue;  // of another queue
    auto first = ReadSequence(std::string_view(it->value().data(), it->value().size()));
    if (!first) return Failf("malformed subscription record {}", key);
    cursors_->LoadSubscription(key.substr(at + separator.size()),
                               key.substr(kSubscriptionPrefix.size(), at - kSubscriptionPrefix.size()), *first);
    // The record holds the sequence the next message was to get, so only the one before it is
    // known to be used: a record of 41 counts as 40. The test for 0 avoids wrapping around.
    last = std::max(last, *first > 0 ? *first - 1 : 0);
  }
  for (it->Seek(slice(kEndedPrefix)); it->Valid() && it->key().starts_with(slice(kEndedPrefix)); it->Next()) {
    const std::string_view key(it->key().data(), it->key().size());
    const std::size_t at = key.find(separator, kEndedPrefix.size());
    if (at == std::string_view::npos) continue;  // of another queue
    const std::string_view value(it->value().data(), it->value().size());
    if (value.size() != 16) return Failf("malformed ended subscription record {}", key);
    // The size check above gives both halves their 8 bytes, which is why the results are used
    // without a test.
    cursors_->LoadEnded(key.substr(at + separator.size()), key.substr(kEndedPrefix.size(), at - kEndedPrefix.size()),
                        *ReadSequence(value.substr(0, 8)), *ReadSequence(value.substr(8)));
  }
  const leveldb::Slice cursor(kCursorPrefix.data(), kCursorPrefix.size());
  for (it->Seek(cursor); it->Valid() && it->key().starts_with(cursor); it->Next()) {
    auto seq = ReadSequence(std::string_view(it->value().data(), it->value().size()));
    if (!seq) return Failf("malformed cursor record {}", it->key().ToString());
    cursors_->LoadCursor(std::string_view(it->key().data() + cursor.size(), it->key().size() - cursor.size()), *seq);
    last = std::max(last, *seq);
  }
  if (!it->status().ok()) return Failf("error reading the message log: {}", it->status().ToString());
  nextSeq_ = last + 1;
  return Ok();
}

// Fills ids_ from the seen records, then adds ids that only have a subscription. A time that can't
// be read counts as now, so a damaged record gives its id a full time-to-live more instead of
// expiring it at once.
Status Queue::loadSubscriberIds() {
  const std::int64_t now = clock_();
  std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(slice(kSeenPrefix)); it->Valid() && it->key().starts_with(slice(kSeenPrefix)); it->Next()) {
    std::string id = it->key().ToString().substr(kSeenPrefix.size());
    ids_->Load(id, seenTime(it->value().ToString()).value_or(now));
  }
  // Subscribed before ids had seen records: seen now.
  for (it->Seek(slice(kSubscriptionPrefix)); it->Valid() && it->key().starts_with(slice(kSubscriptionPrefix)); it->Next()) {
    std::string_view id = subscriberIdOf(std::string_view(it->key().data(), it->key().size()));
    // An id with a stored subscription is loaded even when Admit refuses it, so a subscriber that
    // already exists keeps its place.
    if (!id.empty() && !ids_->Admit(id, now)) ids_->Load(std::string(id), now);
  }
  if (!it->status().ok()) return Failf("error reading subscriber ids: {}", it->status().ToString());
  return Ok();
}

// Checks that the queue is open and marks every failure as kQueueFailure; the work is done in
// enqueue. Holding storesMu_ shared keeps Close from taking the store away during the write.
Status Queue::Enqueue(std::string_view messageType, std::string_view payload, std::string_view messageId) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(ErrorKind::kQueueFailure, std::string(kNotOpen));
  auto status = enqueue(messageType, payload, messageId);
  if (!status) return Fail(status.error().WithKind(ErrorKind::kQueueFailure));
  return Ok();
}

Status Queue::enqueue(std::string_view messageType, std::string_view payload, std::string_view messageId) {
  // One writer at a time: the marker check, the sequence and the key's time must belong to the
  // same save. Without this, two deliveries of one id could both find no marker.
  std::lock_guard order(enqueueMu_);
  const std::string marker = messageId.empty() ? std::string() : fmt::format("{}{}", kQueuedPrefix, messageId);
  if (!marker.empty()) {
    std::string ignored;
    leveldb::Status seen = store_->Get(leveldb::ReadOptions(), marker, &ignored);
    // A repeat reports success, so the sender sees the same outcome as for the first delivery. It
    // uses no sequence and tells cursors_ nothing.
    if (seen.ok()) return Ok();  // queued before this delivery
    // When the store can't say whether the id was queued, the message is refused rather than
    // possibly queued twice.
    if (!seen.IsNotFound()) return Failf("error saving data to message store: {}", seen.ToString());
  }
  const std::uint64_t seq = nextSeq_;
  auto time = saveDataToStore(messageType, payload, marker, seq);
  if (!time) return Failf("error saving data to message store: {}", time.error());
  // Advanced only after the write succeeded, so a failed save leaves no gap and its number goes to
  // the next message. cursors_ hears of the message last, so a key it hands out is already in the
  // store.
  ++nextSeq_;
  cursors_->Appended(seq, *time, messageType);
  return Ok();
}

std::uint64_t Queue::FanOutBacklog() const {
  // Nothing is ever waiting to be fanned out: enqueue writes one log record and updates cursors_
  // within the same call.
  return 0;
}

// Gets the subscriber's next message key from cursors_ and then reads the payload it names. The
// errors for the two steps differ, and a deleted message is reported as ErrStaleMessage rather
// than as a store failure.
Result<std::string> Queue::DequeuePayload(std::string_view subscriberId) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(std::string(kNotOpen));
  auto key = cursors_->Take(subscriberId);
  if (!key) return Failf("error retrieving next message id for subscriber {}: {}", subscriberId, key.error());
  std::string payload;
  leveldb::Status s = store_->Get(leveldb::ReadOptions(), *key, &payload);
  // Vacuum can run at the same time, since both hold storesMu_ shared, and it deletes messages
  // from the store before it trims cursors_. A key taken in between names a message that is gone.
  if (s.IsNotFound()) return Fail(ErrStaleMessage());
  if (!s.ok()) {
    return Failf("error retrieving message of id: {} for susbcriber: {}: {}", *key, subscriberId, s.ToString());
  }
  return payload;
}

// Gives nullopt while the queue is closed, so that a caller can tell this from an open queue with
// nothing pending.
std::optional<bool> Queue::HasPending(std::string_view subscriberId) const {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !cursors_) return std::nullopt;
  return cursors_->Pending(subscriberId);
}

std::uint64_t Queue::WakeOnAddition(std::string_view subscriberId, std::function<void()> wake) {
  std::shared_lock stores(storesMu_);
  // While the queue is closed, wake is not registered and the ticket is 0.
  if (!isOpen_.load() || !cursors_) return 0;
  return cursors_->WakeOnAddition(subscriberId, std::move(wake));
}

void Queue::ForgetWaker(std::string_view subscriberId, std::uint64_t ticket) {
  std::shared_lock stores(storesMu_);
  // Tests cursors_ but not isOpen_, so a waker can still be withdrawn while Close is under way.
  if (cursors_) cursors_->ForgetWaker(subscriberId, ticket);
}

std::optional<std::uint64_t> Queue::PendingTotal() const {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !cursors_) return std::nullopt;
  return cursors_->Total();
}

// Marks the id as connected for as long as this object lives. It shares ownership of ids_ and has
// its own copy of the clock, so it needs nothing from the Queue when it ends.
ConnectedSubscriber::ConnectedSubscriber(std::shared_ptr<SubscriberIds> ids, std::string id, QueueClock clock)
    : ids_(std::move(ids)), id_(std::move(id)), clock_(std::move(clock)) {
  ids_->Connected(id_);
}

ConnectedSubscriber::~ConnectedSubscriber() {
  // The test covers an object whose ids_ has been moved out: it has no connection left to report.
  if (ids_) ids_->Disconnected(id_, clock_());
}

ConnectedSubscriber Queue::MarkConnected(std::string_view subscriberId) const {
  return ConnectedSubscriber(ids_, std::string(subscriberId), clock_);
}

bool Queue::AdmitSubscriberId(std::string_view subscriberId) {
  // Needs no storesMu_, since only ids_ is used, and Close empties that object without releasing
  // it.
  if (!isOpen_.load()) return false;
  return ids_->Admit(subscriberId, clock_());
}

std::size_t Queue::KnownSubscriberIds() const { return isOpen_.load() ? ids_->size() : 0; }

// Records which types a subscriber takes and from which sequence on. The store is written before
// ids_ and cursors_ change, so after a failed write the memory still matches the store.
Status Queue::Subscribe(std::string_view subscriberId, const std::vector<std::string>& messageTypes) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(std::string(kNotOpen));
  const std::vector<std::string> everyType{std::string(kEveryType)};
  // Types come from the call, else from the queue's own list, else the single kEveryType. The
  // result is a reference, which is why everyType is a named variable that lives to the end of the
  // method.
  const auto& types = !messageTypes.empty() ? messageTypes : messageTypes_.empty() ? everyType : messageTypes_;
  std::lock_guard subscriptions(subscriptionsMu_);
  // Under the enqueue lock, a new subscription covers the messages saved
  // after this write and none before it.
  std::lock_guard order(enqueueMu_);
  const std::int64_t now = clock_();
  const std::string first = SequenceValue(nextSeq_);
  leveldb::WriteBatch batch;
  for (const auto& type : types) {
    // An existing subscription keeps its first sequence. If it began at 5 and nextSeq_ is now 9,
    // writing 9 would cut off messages 5 to 8 after a restart.
    if (!cursors_->SubscribedFrom(subscriberId, type)) batch.Put(getSubscriptionKey(type, subscriberId), first);
  }
  batch.Put(seenKey(subscriberId), fmt::format("{}", now));
  leveldb::Status s = store_->Write(leveldb::WriteOptions(), &batch);
  ++subscriptionChanges_;
  if (!s.ok()) return Failf("error subscribing: {}", s.ToString());
  ids_->Seen(subscriberId, now);
  cursors_->Subscribe(subscriberId, types, nextSeq_);
  return Ok();
}

// Ends the subscription for each type given. Unlike in Subscribe, an empty list stands for
// nothing, so the call then changes nothing and succeeds. Every type has its own batch: if one
// fails, the types before it are already ended and those after it are still subscribed.
Status Queue::Unsubscribe(std::string_view subscriberId, const std::vector<std::string>& messageTypes) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(std::string(kNotOpen));
  std::lock_guard subscriptions(subscriptionsMu_);
  // The messages saved up to now stay the subscriber's (see kEndedPrefix).
  std::lock_guard order(enqueueMu_);
  // The newest sequence used so far. nextSeq_ is at least 1 once the stores are loaded, so this
  // can't wrap around.
  const std::uint64_t last = nextSeq_ - 1;
  for (const auto& type : messageTypes) {
    leveldb::WriteBatch batch;
    batch.Delete(getSubscriptionKey(type, subscriberId));
    // With a subscription from 5 and nextSeq_ at 9, last is 8 and the ended record covers 5 to 8.
    // A subscription that began at 9 has first above last, as no message was saved since, so it
    // leaves no ended record.
    if (auto first = cursors_->SubscribedFrom(subscriberId, type); first && *first <= last) {
      batch.Put(getEndedSubscriptionKey(type, subscriberId), SequenceValue(*first) + SequenceValue(last));
    }
    leveldb::Status s = store_->Write(leveldb::WriteOptions(), &batch);
    ++subscriptionChanges_;
    if (!s.ok()) return Failf("error unsubscribing: {}", s.ToString());
    cursors_->Unsubscribe(subscriberId, type, last);
  }
  return Ok();
}

// Deletes messages past the time-to-live with their markers and log records, then finished ended
// subscriptions, then ids not seen for that long. It shares storesMu_, so messages can be queued
// and taken meanwhile. A failure ends the run there, and the stages already written stay done.
Status Queue::Vacuum() {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(std::string(kNotOpen));
  std::int64_t now = clock_();
  // Cutoff = now - ttl; a time-to-live reaching before 1970 deletes nothing.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Above kMaxSeconds the multiplication would overflow, so the cutoff becomes the lowest value
  // instead.
  std::int64_t cutoff = timeToLiveInSeconds_ > kMaxSeconds
                            ? std::numeric_limits<std::int64_t>::min()
                            : now - static_cast<std::int64_t>(timeToLiveInSeconds_) * 1'000'000'000;
  // The space after a key's time sorts just below "!": the range holds
  // exactly the messages saved at or before the cutoff.
  std::string limit = fmt::format("{}{}", cutoff, "!");
  leveldb::WriteBatch batch;
  std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek("0"); it->Valid() && it->key().compare(limit) < 0; it->Next()) batch.Delete(it->key());
  if (!it->status().ok()) return Failf("error accessing stale messages: {}", it->status().ToString());
  // A queued-once marker goes with the message it names.
  const leveldb::Slice queued(kQueuedPrefix.data(), kQueuedPrefix.size());
  for (it->Seek(queued); it->Valid() && it->key().starts_with(queued); it->Next()) {
    // The marker's value is the message's key, so the same limit decides for both. Markers are
    // ordered by message id and not by time, so all of them have to be scanned.
    if (it->value().compare(limit) < 0) batch.Delete(it->key());
  }
  if (!it->status().ok()) return Failf("error accessing stale messages: {}", it->status().ToString());
  // The log records of the deleted messages: the oldest first, in order.
  const leveldb::Slice log(kLogPrefix.data(), kLogPrefix.size());
  std::string lastDeleted;
  for (it->Seek(log); it->Valid() && it->key().starts_with(log) && it->value().compare(limit) < 0; it->Next()) {
    batch.Delete(it->key());
    // Keeps the raw 8 sequence bytes of the last record deleted, in the form loadCursors reads
    // back from kLastDeletedKey.
    lastDeleted.assign(it->key().data() + log.size(), it->key().size() - log.size());
  }
  if (!it->status().ok()) return Failf("error accessing stale messages: {}", it->status().ToString());
  // In the same batch as the deletions, so the log can't be emptied without its highest number
  // being kept.
  if (!lastDeleted.empty()) batch.Put(slice(kLastDeletedKey), lastDeleted);
  leveldb::Status s = store_->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return Fail(s.ToString());
  cursors_->Trim(cutoff);
  // Ended subscriptions with nothing left to take.
  leveldb::WriteBatch finished;
  for (const auto& [id, type] : cursors_->TakeFinishedEnded()) finished.Delete(getEndedSubscriptionKey(type, id));
  s = store_->Write(leveldb::WriteOptions(), &finished);
  if (!s.ok()) return Failf("error deleting ended subscriptions: {}", s.ToString());
  return expireSubscriberIds(now, cutoff);
}

// Removes ids last seen before the cutoff, with their subscriptions, ended subscriptions, seen
// records and cursors. Holding subscriptionsMu_ keeps Subscribe from writing records for an id
// while they are being deleted.
Status Queue::expireSubscriberIds(std::int64_t now, std::int64_t cutoff) {
  std::lock_guard subscriptions(subscriptionsMu_);
  // A connected id is seen now: written, so that a restart finds it recent.
  leveldb::WriteBatch seen;
  for (const auto& id : ids_->ConnectedIds()) seen.Put(seenKey(id), fmt::format("{}", now));
  leveldb::Status s = store_->Write(leveldb::WriteOptions(), &seen);
  if (!s.ok()) return Failf("error writing seen subscriber ids: {}", s.ToString());

  std::vector<std::string> expired = ids_->TakeExpired(cutoff);
  if (expired.empty()) return Ok();
  // The set holds views into the strings of expired, so that vector must stay unchanged while gone
  // is in use.
  const std::unordered_set<std::string_view> gone(expired.begin(), expired.end());
  leveldb::WriteBatch batch;
  std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
  for (auto prefix : {kSubscriptionPrefix, kEndedPrefix}) {
    for (it->Seek(slice(prefix)); it->Valid() && it->key().starts_with(slice(prefix)); it->Next()) {
      if (gone.contains(subscriberIdOf(std::string_view(it->key().data(), it->key().size())))) batch.Delete(it->key());
    }
  }
  for (const auto& id : expired) {
    batch.Delete(seenKey(id));
    batch.Delete(CursorKey(id));
  }
  // If the scan failed, some subscription records may be missing from the batch, so nothing is
  // written at all.
  s = it->status().ok() ? store_->Write(leveldb::WriteOptions(), &batch) : it->status();
  ++subscriptionChanges_;
  if (!s.ok()) {
    for (const auto& id : expired) ids_->Load(id, cutoff);  // the next cleanup tries again
    return Failf("error removing subscriber ids: {}", s.ToString());
  }
  // Done only after the write, so a failed run leaves the cursors in memory as they are in the
  // store.
  cursors_->Remove(expired);
  Logf("queue {}: removed {} subscriber ids not seen for {}s, with their cursors", name_, expired.size(),
       timeToLiveInSeconds_);
  return Ok();
}

// Deletes both stores from disk. The caller holds lifecycleMu_, so the queue can't be opened
// between the check and the removal. A folder that doesn't exist is no error for remove_all, so
// clearing twice succeeds.
Status Queue::clear() {
  if (isOpen_.load()) return Fail("the queue is still open. Close it first");
  for (auto path : {getMessageStorePath(), getPrefixQueuePath()}) {
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
    if (ec) return Failf("remove {}: {}", *path, ec.message());
  }
  return Ok();
}

Status Queue::Clear() {
  std::lock_guard life(lifecycleMu_);
  return clear();
}

}  // namespace voltarine::distribution
