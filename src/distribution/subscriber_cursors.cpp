/*
 * Works out which log messages each subscriber still has to take by comparing its cursor and its
 * spans of sequences with a deque kept sorted by sequence. A saved message enters the deque first
 * and is then matched against the parked wakers. A take searches from the cursor, writes the new
 * cursor to LevelDB and only then moves it in memory. Messages must arrive in sequence order, at
 * loading and afterwards, because the searches are binary.
 */
#include "distribution/subscriber_cursors.h"

#include <algorithm>

#include <fmt/format.h>
#include <leveldb/db.h>

namespace voltarine::distribution {

namespace {

void appendBigEndian(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

// Big-endian bytes sort as the numbers do, so LevelDB's default key order is the sequence order:
// 255 ends in 00 ff and comes before 256, which ends in 01 00.
std::string LogKey(std::uint64_t seq) {
  std::string key(kLogPrefix);
  appendBigEndian(key, seq);
  return key;
}

std::string CursorKey(std::string_view subscriberId) { return fmt::format("{}{}", kCursorPrefix, subscriberId); }

std::string SequenceValue(std::uint64_t seq) {
  std::string v;
  appendBigEndian(v, seq);
  return v;
}

std::optional<std::uint64_t> ReadSequence(std::string_view value) {
  if (value.empty()) return 0;
  if (value.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  // The cast keeps a byte from 0x80 up from being sign-extended over the higher bytes where char
  // is signed. Six zero bytes, then 01 and 02, give 1 * 256 + 2 = 258.
  for (char c : value) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Needs s.mu but not logMu_, since everyTypeId_ is fixed at construction. When the type's own
// spans miss, every type is still tried: with cursor 0, the type from 10 and every type from 4,
// message 6 is the subscriber's.
bool SubscriberCursors::gets(const Subscriber& s, const Entry& e) const {
  if (e.seq <= s.cursor) return false;
  if (auto it = s.types.find(e.type); it != s.types.end() && it->second.Covers(e.seq)) return true;
  auto every = s.types.find(everyTypeId_);
  return every != s.types.end() && every->second.Covers(e.seq);
}

SubscriberCursors::SubscriberCursors(leveldb::DB& store, std::string everyType)
    : store_(store), everyType_(std::move(everyType)) {
  everyTypeId_ = typeId(everyType_);
}

// An id is the type's index in both typeNames_ and lastOfType_, so the two must grow together. Ids
// are never removed, which keeps those held in log entries and subscriptions valid.
std::uint32_t SubscriberCursors::typeId(std::string_view type) {
  auto it = typeIds_.find(std::string(type));
  if (it != typeIds_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(typeNames_.size());
  typeNames_.emplace_back(type);
  lastOfType_.push_back(0);
  typeIds_.emplace(std::string(type), id);
  return id;
}

std::optional<std::uint32_t> SubscriberCursors::findType(std::string_view type) const {
  auto it = typeIds_.find(std::string(type));
  if (it == typeIds_.end()) return std::nullopt;
  return it->second;
}

// The shared pointer keeps the subscriber alive after Remove erases it, so a caller can let go of
// subsMu_ before it locks mu.
std::shared_ptr<SubscriberCursors::Subscriber> SubscriberCursors::find(std::string_view subscriberId) const {
  std::shared_lock lock(subsMu_);
  auto it = subs_.find(std::string(subscriberId));
  return it == subs_.end() ? nullptr : it->second;
}

std::shared_ptr<SubscriberCursors::Subscriber> SubscriberCursors::findOrMake(std::string_view subscriberId) {
  std::unique_lock lock(subsMu_);
  auto& s = subs_[std::string(subscriberId)];
  if (!s) s = std::make_shared<Subscriber>();
  return s;
}

void SubscriberCursors::LoadMessage(std::uint64_t seq, std::int64_t time, std::string_view type) {
  std::unique_lock lock(logMu_);
  const std::uint32_t id = typeId(type);
  log_.push_back(Entry{seq, time, id});
  lastOfType_[id] = seq;
  lastSeq_ = std::max(lastSeq_, seq);
}

// Leaves the cursor alone, unlike Subscribe: a subscriber loaded without a cursor stays at 0 and
// gets every live message its spans cover.
void SubscriberCursors::LoadSubscription(std::string_view subscriberId, std::string_view type, std::uint64_t first) {
  auto s = findOrMake(subscriberId);
  std::lock_guard sub(s->mu);
  std::unique_lock lock(logMu_);
  s->types[typeId(type)].active = first;
}

void SubscriberCursors::LoadEnded(std::string_view subscriberId, std::string_view type, std::uint64_t first,
                                  std::uint64_t last) {
  auto s = findOrMake(subscriberId);
  std::lock_guard sub(s->mu);
  std::unique_lock lock(logMu_);
  s->types[typeId(type)].ended = std::pair{first, last};
}

void SubscriberCursors::LoadCursor(std::string_view subscriberId, std::uint64_t seq) {
  auto s = findOrMake(subscriberId);
  std::lock_guard sub(s->mu);
  s->cursor = seq;
}

void SubscriberCursors::Appended(std::uint64_t seq, std::int64_t time, std::string_view type) {
  Entry e{seq, time, 0};
  {
    // The block releases logMu_ before wakersMu_ is taken, as the lock order demands. The entry
    // must be in the log before the wakers are scanned, or WakeOnAddition could miss it on both
    // sides.
    std::unique_lock lock(logMu_);
    e.type = typeId(type);
    log_.push_back(e);
    lastOfType_[e.type] = seq;
    lastSeq_ = seq;
  }
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(wakersMu_);
    if (wakers_.empty()) return;
    for (auto it = wakers_.begin(); it != wakers_.end();) {
      auto s = find(it->first);
      bool gets = false;
      if (s) {
        std::lock_guard sub(s->mu);
        gets = this->gets(*s, e);
      }
      if (gets) {
        // Moved out and erased under the lock, so a waker runs at most once; it is called below
        // with no lock held.
        woken.push_back(std::move(it->second.wake));
        it = wakers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& wake : woken) wake();
}

void SubscriberCursors::Subscribe(std::string_view subscriberId, const std::vector<std::string>& types,
                                  std::uint64_t first) {
  auto s = findOrMake(subscriberId);
  std::lock_guard sub(s->mu);
  // A new subscriber starts at the end of the log.
  if (s->types.empty()) s->cursor = std::max(s->cursor, first - 1);
  std::unique_lock lock(logMu_);
  for (const auto& type : types) {
    Spans& spans = s->types[typeId(type)];
    // A type already active keeps its earlier first sequence. An ended span stays beside the new
    // one: 5 to 9 ended and 15 on active leave 10 to 14 uncovered.
    if (!spans.active) spans.active = first;
  }
}

std::optional<std::uint64_t> SubscriberCursors::SubscribedFrom(std::string_view subscriberId,
                                                               std::string_view type) const {
  auto s = find(subscriberId);
  if (!s) return std::nullopt;
  std::lock_guard sub(s->mu);
  std::shared_lock lock(logMu_);
  auto id = findType(type);
  if (!id) return std::nullopt;
  auto it = s->types.find(*id);
  return it == s->types.end() ? std::nullopt : it->second.active;
}

void SubscriberCursors::Unsubscribe(std::string_view subscriberId, std::string_view type, std::uint64_t last) {
  auto s = find(subscriberId);
  if (!s) return;
  std::lock_guard sub(s->mu);
  std::shared_lock lock(logMu_);
  auto id = findType(type);
  if (!id) return;
  auto it = s->types.find(*id);
  if (it == s->types.end() || !it->second.active) return;
  // A subscription that covered nothing, say active from 21 and ended at 20, leaves the previous
  // ended span in place.
  if (*it->second.active <= last) it->second.ended = std::pair{*it->second.active, last};
  it->second.active.reset();
}

std::vector<std::pair<std::string, std::string>> SubscriberCursors::TakeFinishedEnded() {
  std::vector<std::pair<std::string, std::shared_ptr<Subscriber>>> subs;
  {
    std::shared_lock lock(subsMu_);
    for (const auto& [id, s] : subs_) subs.emplace_back(id, s);
  }
  std::vector<std::pair<std::string, std::string>> finished;
  for (const auto& [id, s] : subs) {
    std::lock_guard sub(s->mu);
    std::shared_lock lock(logMu_);
    // With an empty log every sequence up to lastSeq_ is gone, so the oldest possible one is the
    // next: after 20, a span 12 to 20 is finished because 20 < 21.
    const std::uint64_t oldest = log_.empty() ? lastSeq_ + 1 : log_.front().seq;
    for (auto it = s->types.begin(); it != s->types.end();) {
      auto& spans = it->second;
      if (spans.ended && (spans.ended->second <= s->cursor || spans.ended->second < oldest)) {
        finished.emplace_back(id, typeNames_[it->first]);
        spans.ended.reset();
      }
      // Dropping empty entries lets types become empty again, which Subscribe reads as a new
      // subscriber.
      if (!spans.active && !spans.ended) {
        it = s->types.erase(it);
      } else {
        ++it;
      }
    }
  }
  return finished;
}

void SubscriberCursors::Remove(const std::vector<std::string>& subscriberIds) {
  std::vector<std::function<void()>> dropped;  // destroyed outside the locks
  {
    // Subscribers go before wakers: a later WakeOnAddition finds no subscriber and registers
    // nothing, and a waker registered earlier is caught below. The locks are not nested, since
    // wakersMu_ comes before subsMu_.
    std::unique_lock lock(subsMu_);
    for (const auto& id : subscriberIds) subs_.erase(id);
  }
  std::lock_guard wakers(wakersMu_);
  for (const auto& id : subscriberIds) {
    if (auto w = wakers_.find(id); w != wakers_.end()) {
      dropped.push_back(std::move(w->second.wake));
      wakers_.erase(w);
    }
  }
}

// Walks from oldest to newest, so the last write for a type is its newest live message; types
// without one stay 0.
void SubscriberCursors::recountLastOfType() {
  std::fill(lastOfType_.begin(), lastOfType_.end(), 0);
  for (const Entry& e : log_) lastOfType_[e.type] = e.seq;
}

void SubscriberCursors::Trim(std::int64_t cutoff) {
  std::unique_lock lock(logMu_);
  bool trimmed = false;
  // Stops at the first entry newer than cutoff: with cutoff 100 and times 90, 100, 120, the first
  // two go. lastSeq_ is not lowered.
  while (!log_.empty() && log_.front().time <= cutoff) {
    log_.pop_front();
    trimmed = true;
  }
  if (trimmed) recountLastOfType();
}

Result<std::string> SubscriberCursors::Take(std::string_view subscriberId) {
  auto s = find(subscriberId);
  if (!s) return Fail("subscriber has no subscriptions");
  // Held through the store write, so two takes for one subscriber cannot return the same message.
  // logMu_ is released before the write, so appends do not wait for it.
  std::lock_guard sub(s->mu);
  std::optional<Entry> next;
  std::string key;
  {
    std::shared_lock lock(logMu_);
    auto it = std::upper_bound(log_.begin(), log_.end(), s->cursor,
                               [](std::uint64_t seq, const Entry& e) { return seq < e.seq; });
    for (; it != log_.end(); ++it) {
      if (gets(*s, *it)) {
        next = *it;
        key = fmt::format("{} {}", it->time, typeNames_[it->type]);
        break;
      }
    }
  }
  if (!next) return Fail("no message is waiting");
  leveldb::Status w = store_.Put(leveldb::WriteOptions(), CursorKey(subscriberId), SequenceValue(next->seq));
  if (!w.ok()) return Fail(w.ToString());
  // Passes over messages the subscriber does not get: from cursor 5, with 6 and 7 not its own and
  // 8 its own, the cursor becomes 8.
  s->cursor = next->seq;
  return key;
}

// Active spans are settled by the type's newest message alone, without a scan. That does not work
// for an ended span, whose messages may lie before the newest one, so the log is searched only
// then.
bool SubscriberCursors::pendingLocked(const Subscriber& s) const {
  std::shared_lock lock(logMu_);
  if (log_.empty() || log_.back().seq <= s.cursor) return false;
  bool ended = false;
  for (const auto& [type, spans] : s.types) {
    const std::uint64_t last = type == everyTypeId_ ? log_.back().seq : lastOfType_[type];
    // The newest message must be both untaken and covered: with cursor 5 and active from 8, a
    // newest of 7 does not count but 9 does.
    if (spans.active && last != 0 && last > s.cursor && last >= *spans.active) return true;
    ended = ended || spans.ended.has_value();
  }
  if (!ended) return false;
  // An ended subscription: its messages are looked for.
  auto it = std::upper_bound(log_.begin(), log_.end(), s.cursor,
                             [](std::uint64_t seq, const Entry& e) { return seq < e.seq; });
  return std::any_of(it, log_.end(), [&](const Entry& e) { return gets(s, e); });
}

std::optional<bool> SubscriberCursors::Pending(std::string_view subscriberId) const {
  auto s = find(subscriberId);
  if (!s) return std::nullopt;
  std::lock_guard sub(s->mu);
  return pendingLocked(*s);
}

std::uint64_t SubscriberCursors::WakeOnAddition(std::string_view subscriberId, std::function<void()> wake) {
  std::lock_guard lock(wakersMu_);
  // Checked under wakersMu_, so a message appended meanwhile is either seen here or finds the
  // waker registered. An unknown subscriber also gets 0, which is never a ticket because tickets
  // start at 1.
  if (Pending(subscriberId) != false) return 0;
  const std::uint64_t ticket = ++lastTicket_;
  wakers_.insert_or_assign(std::string(subscriberId), Waker{ticket, std::move(wake)});
  return ticket;
}

void SubscriberCursors::ForgetWaker(std::string_view subscriberId, std::uint64_t ticket) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(wakersMu_);
  auto it = wakers_.find(std::string(subscriberId));
  // The ticket keeps a late call from removing a newer waker registered under the same id.
  if (it == wakers_.end() || it->second.ticket != ticket) return;
  dropped = std::move(it->second.wake);
  wakers_.erase(it);
}

std::uint64_t SubscriberCursors::waitingLocked(const Subscriber& s) const {
  auto it = std::upper_bound(log_.begin(), log_.end(), s.cursor,
                             [](std::uint64_t seq, const Entry& e) { return seq < e.seq; });
  // With only an active subscription to every type that reaches back to the cursor, each later
  // entry counts, so no scan is needed: cursor 10, active from 11 and a log of 9 to 14 give 4.
  if (s.types.size() == 1 && s.types.begin()->first == everyTypeId_ && !s.types.begin()->second.ended &&
      s.types.begin()->second.active && *s.types.begin()->second.active <= s.cursor + 1) {
    return static_cast<std::uint64_t>(log_.end() - it);
  }
  return static_cast<std::uint64_t>(std::count_if(it, log_.end(), [&](const Entry& e) { return gets(s, e); }));
}

std::uint64_t SubscriberCursors::Total() const {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::shared_lock lock(subsMu_);
    subs.reserve(subs_.size());
    for (const auto& [id, s] : subs_) subs.push_back(s);
  }
  std::uint64_t total = 0;
  // Each subscriber is counted under its own locks in turn, so the sum is not a snapshot of one
  // moment.
  for (const auto& s : subs) {
    std::lock_guard sub(s->mu);
    std::shared_lock lock(logMu_);
    total += waitingLocked(*s);
  }
  return total;
}

}  // namespace voltarine::distribution
