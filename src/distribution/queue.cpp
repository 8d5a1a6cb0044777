#include "distribution/queue.h"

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
// "queued:<message id>" -> the key of the saved message: the message was
// queued once and is not queued again. Sorts after every message key.
constexpr std::string_view kQueuedPrefix = "queued:";
// "seen:<subscriber id>" -> when the id was last seen, ns as decimal text.
constexpr std::string_view kSeenPrefix = "seen:";
// The cleanup period used when the configured one is zero or less.
constexpr std::chrono::nanoseconds kFallbackCleanupInterval = std::chrono::seconds(1);

std::int64_t systemClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::filesystem::path> homeFolder() {
  const char* home = std::getenv("HOME");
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

leveldb::Slice slice(std::string_view v) { return leveldb::Slice(v.data(), v.size()); }

std::string seenKey(std::string_view subscriberId) { return fmt::format("{}{}", kSeenPrefix, subscriberId); }

// A seen record's time; nullopt when it is not a decimal number.
std::optional<std::int64_t> seenTime(std::string_view value) {
  std::int64_t t = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return t;
}

}  // namespace

const Error& ErrStaleMessage() {
  static const Error stale("message is stale");
  return stale;
}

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
  q->ids_ = std::make_shared<SubscriberIds>(q->maxSubscriberIds_);
  return q;
}

Queue::Queue(std::stop_token ctx, std::string name, std::vector<std::string> messageTypes)
    : ctx_(std::move(ctx)), name_(std::move(name)), messageTypes_(std::move(messageTypes)),
      clock_(systemClock) {}

Queue::~Queue() {
  if (isOpen_.load()) (void)Close();  // a failure here has nobody to go to
}

Result<std::string> Queue::getMessageStorePath() const {
  auto folder = queueFolder();
  if (!folder) return std::unexpected(folder.error());
  return (*folder / "msg.db").string();
}

Result<std::string> Queue::getPrefixQueuePath() const {
  auto folder = queueFolder();
  if (!folder) return std::unexpected(folder.error());
  return (*folder / "subs.db").string();
}

Result<std::filesystem::path> Queue::queueFolder() const {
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

Status Queue::connectToPrefixQueue() {
  auto path = getPrefixQueuePath();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(*path, ec);
  if (ec) return Failf("mkdir {}: {}", *path, ec.message());
  auto pq = SubQueueStore::Open(*path);
  if (!pq) return std::unexpected(pq.error());
  pq_ = std::move(*pq);
  return Ok();
}

Result<Task> Queue::makeCleanupTask() {
  auto interval = cleanupInterval_;
  if (interval <= std::chrono::nanoseconds::zero()) {
    Logf(LogLevel::kWarning, "queue {}: cleanup interval {}ns is not positive, cleaning up every {}s instead", name_,
         interval.count(), std::chrono::duration_cast<std::chrono::seconds>(kFallbackCleanupInterval).count());
    interval = kFallbackCleanupInterval;
  }
  return MakeTask(interval, [this] { (void)Vacuum(); });  // the next run tries again
}

Status Queue::startFanOut() {
  auto lookup = [this](std::string_view messageType, const leveldb::Snapshot* at) {
    return getSubscriberIdsForMessageType(messageType, at);
  };
  fanOut_ = std::make_unique<FanOut>(name_, *store_, *pq_, std::move(lookup));
  auto next = fanOut_->Resume();
  if (!next) return std::unexpected(next.error());
  nextFanOutSeq_ = *next;
  fanOut_->Start();
  return Ok();
}

void Queue::closeStores() {
  if (fanOut_) fanOut_->Stop();
  fanOut_.reset();
  pq_.reset();
  store_.reset();  // LevelDB reports nothing on close
}

Status Queue::Open() {
  std::lock_guard life(lifecycleMu_);
  if (isOpen_.load()) return Fail("queue is already open");
  {
    std::unique_lock stores(storesMu_);
    if (auto s = connectToMessageStore(); !s) return s;
    // On a failure below, the stores are closed again so that their lock
    // files do not stop a later Open.
    if (auto s = connectToPrefixQueue(); !s) {
      closeStores();
      return s;
    }
    if (auto s = startFanOut(); !s) {
      closeStores();
      return s;
    }
    if (auto s = loadSubscriberIds(); !s) {
      closeStores();
      return s;
    }
  }
  auto task = makeCleanupTask();
  if (!task) {
    std::unique_lock stores(storesMu_);
    closeStores();
    return std::unexpected(task.error());
  }
  cleanupTask_ = std::move(*task);
  isOpen_.store(true);
  cleanupThread_ = std::thread([task = &*cleanupTask_] { task->Start(); });
  return Ok();
}

Status Queue::Close() {
  std::lock_guard life(lifecycleMu_);
  if (!isOpen_.load()) return Fail(std::string(kNotOpen));
  isOpen_.store(false);
  cleanupTask_->Stop();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  cleanupTask_.reset();
  // Once no operation holds the stores, the fan-out finishes what was
  // enqueued before the stores close.
  std::unique_lock stores(storesMu_);
  fanOut_->Stop();
  fanOut_.reset();
  ids_->Clear();
  if (auto s = pq_->Close(); !s) return s;
  closeStores();
  return Ok();
}

Result<std::string> Queue::saveDataToStore(std::string_view messageType, std::string_view payload,
                                           std::string_view marker, std::uint64_t seq) {
  std::int64_t t = clock_();
  // Two saves must never share a key: a clock reading equal to (or behind)
  // the last one used moves one nanosecond past it.
  if (t <= lastKeyTime_) t = lastKeyTime_ + 1;
  lastKeyTime_ = t;
  std::string key = fmt::format("{}{}{}", t, " ", messageType);
  leveldb::WriteBatch batch;
  batch.Put(key, leveldb::Slice(payload.data(), payload.size()));
  if (!marker.empty()) batch.Put(leveldb::Slice(marker.data(), marker.size()), key);
  batch.Put(PendingFanOutKey(seq), key);
  leveldb::Status s = store_->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return Fail(s.ToString());
  return key;
}

std::string Queue::getSubscriptionKeySeparator() const { return fmt::format(" &{}:", name_); }

std::string Queue::getSubscriptionKey(std::string_view messageType, std::string_view subscriberId) const {
  return fmt::format("{}{}{}{}", kSubscriptionPrefix, messageType, getSubscriptionKeySeparator(), subscriberId);
}

std::string_view Queue::subscriberIdOf(std::string_view subscriptionKey) const {
  if (!subscriptionKey.starts_with(kSubscriptionPrefix)) return {};
  const std::string separator = getSubscriptionKeySeparator();
  std::size_t at = subscriptionKey.find(separator, kSubscriptionPrefix.size());
  if (at == std::string_view::npos) return {};
  return subscriptionKey.substr(at + separator.size());
}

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
    if (!id.empty() && !ids_->Admit(id, now)) ids_->Load(std::string(id), now);
  }
  if (!it->status().ok()) return Failf("error reading subscriber ids: {}", it->status().ToString());
  return Ok();
}

Result<std::vector<std::string>> Queue::getSubscriberIdsForMessageType(std::string_view messageType,
                                                                       const leveldb::Snapshot* at) {
  auto ids = getSubscriberIdsOf(messageType, at);
  if (!ids || !messageTypes_.empty()) return ids;
  // Open to every type: the subscribers of every type too, each once.
  auto everyType = getSubscriberIdsOf(kEveryType, at);
  if (!everyType) return everyType;
  const std::unordered_set<std::string> named(ids->begin(), ids->end());
  for (auto& id : *everyType) {
    if (!named.contains(id)) ids->push_back(std::move(id));
  }
  return ids;
}

Result<std::vector<std::string>> Queue::getSubscriberIdsOf(std::string_view messageType,
                                                           const leveldb::Snapshot* at) {
  // The subscriber id is everything after the first separator, so an id that
  // itself holds the separator still names its own sub-queue.
  std::string prefix = fmt::format("{}{}{}", kSubscriptionPrefix, messageType, getSubscriptionKeySeparator());
  std::vector<std::string> ids;
  leveldb::ReadOptions options;
  options.snapshot = at;
  std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(options));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    leveldb::Slice key = it->key();
    ids.emplace_back(key.data() + prefix.size(), key.size() - prefix.size());
  }
  if (!it->status().ok()) return Fail(it->status().ToString());
  return ids;
}

Status Queue::Enqueue(std::string_view messageType, std::string_view payload, std::string_view messageId) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(ErrorKind::kQueueFailure, std::string(kNotOpen));
  auto status = enqueue(messageType, payload, messageId);
  if (!status) return Fail(status.error().WithKind(ErrorKind::kQueueFailure));
  return Ok();
}

Status Queue::enqueue(std::string_view messageType, std::string_view payload, std::string_view messageId) {
  std::lock_guard order(enqueueMu_);
  const std::string marker = messageId.empty() ? std::string() : fmt::format("{}{}", kQueuedPrefix, messageId);
  if (!marker.empty()) {
    std::string ignored;
    leveldb::Status seen = store_->Get(leveldb::ReadOptions(), marker, &ignored);
    if (seen.ok()) return Ok();  // queued before this delivery
    if (!seen.IsNotFound()) return Failf("error saving data to message store: {}", seen.ToString());
  }
  if (!fanOut_->WaitForRoom()) return Fail(std::string(kNotOpen));
  const std::uint64_t seq = nextFanOutSeq_++;
  auto key = saveDataToStore(messageType, payload, marker, seq);
  if (!key) return Failf("error saving data to message store: {}", key.error());
  // The subscribers are read from the store as it is now, after the save.
  // The count of changes is read first: a change it counts is in the
  // snapshot (see FanOut::Job).
  const std::uint64_t changes = subscriptionChanges_.load();
  fanOut_->Hand(FanOut::Job{seq, std::move(*key), store_->GetSnapshot(), changes});
  return Ok();
}

std::uint64_t Queue::FanOutBacklog() const {
  std::shared_lock stores(storesMu_);
  return fanOut_ ? fanOut_->Backlog() : 0;
}

Result<std::string> Queue::DequeuePayload(std::string_view subscriberId) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(std::string(kNotOpen));
  auto key = pq_->Take(subscriberId);
  if (!key) return Failf("error retrieving next message id for subscriber {}: {}", subscriberId, key.error());
  std::string payload;
  leveldb::Status s = store_->Get(leveldb::ReadOptions(), *key, &payload);
  if (s.IsNotFound()) return Fail(ErrStaleMessage());
  if (!s.ok()) {
    return Failf("error retrieving message of id: {} for susbcriber: {}: {}", *key, subscriberId, s.ToString());
  }
  return payload;
}

std::optional<bool> Queue::HasPending(std::string_view subscriberId) const {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !pq_) return std::nullopt;
  return pq_->Pending(subscriberId);
}

std::uint64_t Queue::WakeOnAddition(std::string_view subscriberId, std::function<void()> wake) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !pq_) return 0;
  return pq_->WakeOnAddition(subscriberId, std::move(wake));
}

void Queue::ForgetWaker(std::string_view subscriberId, std::uint64_t ticket) {
  std::shared_lock stores(storesMu_);
  if (pq_) pq_->ForgetWaker(subscriberId, ticket);
}

std::optional<std::uint64_t> Queue::PendingTotal() const {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !pq_) return std::nullopt;
  return pq_->Total();
}

ConnectedSubscriber::ConnectedSubscriber(std::shared_ptr<SubscriberIds> ids, std::string id, QueueClock clock)
    : ids_(std::move(ids)), id_(std::move(id)), clock_(std::move(clock)) {
  ids_->Connected(id_);
}

ConnectedSubscriber::~ConnectedSubscriber() {
  if (ids_) ids_->Disconnected(id_, clock_());
}

ConnectedSubscriber Queue::MarkConnected(std::string_view subscriberId) const {
  return ConnectedSubscriber(ids_, std::string(subscriberId), clock_);
}

bool Queue::AdmitSubscriberId(std::string_view subscriberId) {
  if (!isOpen_.load()) return false;
  return ids_->Admit(subscriberId, clock_());
}

std::size_t Queue::KnownSubscriberIds() const { return isOpen_.load() ? ids_->size() : 0; }

Status Queue::Subscribe(std::string_view subscriberId, const std::vector<std::string>& messageTypes) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(std::string(kNotOpen));
  const std::vector<std::string> everyType{std::string(kEveryType)};
  const auto& types = !messageTypes.empty() ? messageTypes : messageTypes_.empty() ? everyType : messageTypes_;
  std::lock_guard subscriptions(subscriptionsMu_);
  const std::int64_t now = clock_();
  leveldb::WriteBatch batch;
  for (const auto& type : types) batch.Put(getSubscriptionKey(type, subscriberId), "");
  batch.Put(seenKey(subscriberId), fmt::format("{}", now));
  leveldb::Status s = store_->Write(leveldb::WriteOptions(), &batch);
  ++subscriptionChanges_;
  if (!s.ok()) return Failf("error subscribing: {}", s.ToString());
  ids_->Seen(subscriberId, now);
  pq_->Revive(subscriberId);
  return Ok();
}

Status Queue::Unsubscribe(std::string_view subscriberId, const std::vector<std::string>& messageTypes) {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(std::string(kNotOpen));
  for (const auto& type : messageTypes) {
    leveldb::Status s = store_->Delete(leveldb::WriteOptions(), getSubscriptionKey(type, subscriberId));
    ++subscriptionChanges_;
    if (!s.ok()) return Failf("error unsubscribing: {}", s.ToString());
  }
  return Ok();
}

Status Queue::Vacuum() {
  std::shared_lock stores(storesMu_);
  if (!isOpen_.load() || !store_) return Fail(std::string(kNotOpen));
  std::int64_t now = clock_();
  // Cutoff = now - ttl; a time-to-live reaching before 1970 deletes nothing.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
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
    if (it->value().compare(limit) < 0) batch.Delete(it->key());
  }
  if (!it->status().ok()) return Failf("error accessing stale messages: {}", it->status().ToString());
  leveldb::Status s = store_->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return Fail(s.ToString());
  return expireSubscriberIds(now, cutoff);
}

Status Queue::expireSubscriberIds(std::int64_t now, std::int64_t cutoff) {
  std::lock_guard subscriptions(subscriptionsMu_);
  // A connected id is seen now: written, so that a restart finds it recent.
  leveldb::WriteBatch seen;
  for (const auto& id : ids_->ConnectedIds()) seen.Put(seenKey(id), fmt::format("{}", now));
  leveldb::Status s = store_->Write(leveldb::WriteOptions(), &seen);
  if (!s.ok()) return Failf("error writing seen subscriber ids: {}", s.ToString());

  std::vector<std::string> expired = ids_->TakeExpired(cutoff);
  if (expired.empty()) return Ok();
  const std::unordered_set<std::string_view> gone(expired.begin(), expired.end());
  leveldb::WriteBatch batch;
  std::unique_ptr<leveldb::Iterator> it(store_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(slice(kSubscriptionPrefix)); it->Valid() && it->key().starts_with(slice(kSubscriptionPrefix)); it->Next()) {
    if (gone.contains(subscriberIdOf(std::string_view(it->key().data(), it->key().size())))) batch.Delete(it->key());
  }
  for (const auto& id : expired) batch.Delete(seenKey(id));
  s = it->status().ok() ? store_->Write(leveldb::WriteOptions(), &batch) : it->status();
  ++subscriptionChanges_;
  if (!s.ok()) {
    for (const auto& id : expired) ids_->Load(id, cutoff);  // the next cleanup tries again
    return Failf("error removing subscriber ids: {}", s.ToString());
  }
  // Messages enqueued up to here may have read the removed subscriptions;
  // their additions to the removed sub-queues are dropped.
  std::uint64_t horizon;
  {
    std::lock_guard order(enqueueMu_);
    horizon = nextFanOutSeq_ - 1;
  }
  if (auto removed = pq_->Remove(expired, horizon); !removed) {
    return Failf("error removing the sub-queues of subscriber ids: {}", removed.error());
  }
  Logf("queue {}: removed {} subscriber ids not seen for {}s, with their sub-queues", name_, expired.size(),
       timeToLiveInSeconds_);
  return Ok();
}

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
