// The subscribers' positions in the message log: each message is written
// once, and each subscriber keeps the sequence of the last message it took.
//
// The log is the message store's records "log:" <sequence, 8 bytes
// big-endian> -> the message's key ("<time> <type>"), written with the
// payload; sequences follow the enqueue order. A subscriber's cursor is the
// record "cursor:<subscriber id>" -> the sequence of the last message it took
// (8 bytes big-endian; absent: none yet). A subscription to a type covers the
// messages from a first sequence on (the value of its subscription record,
// see queue.h), so a subscriber gets a message when its cursor is below it
// and it was subscribed to the message's type, or to every type, when the
// message was saved.
//
// This class keeps the live part of the log (sequence, time and type of each
// message not yet deleted by the cleanup) and every subscriber's cursor and
// subscriptions in memory: a take finds the next message from memory, writes
// the cursor (before the payload is read and handed over: at most once) and
// reads the payload; whether a subscriber has a message waiting is answered
// from memory alone. A waker left by an idle subscriber is called once, on
// the enqueuing thread, after the next message for it is saved; it must
// return at once and must not call back.
//
// Thread safety: every operation may be called from any thread. Takes of
// different subscribers run side by side; Appended is called by the queue in
// sequence order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace leveldb {
class DB;
}

namespace voltarine::distribution {

// The record keys and values of the log and the cursors.
inline constexpr std::string_view kLogPrefix = "log:";
inline constexpr std::string_view kCursorPrefix = "cursor:";
std::string LogKey(std::uint64_t seq);
std::string CursorKey(std::string_view subscriberId);
std::string SequenceValue(std::uint64_t seq);
// An 8-byte big-endian value; nullopt when it is not one (an empty value
// reads as 0).
std::optional<std::uint64_t> ReadSequence(std::string_view value);

class SubscriberCursors {
 public:
  // The wildcard type name under which a subscription to every type is kept.
  explicit SubscriberCursors(leveldb::DB& store, std::string everyType);

  // Loading, at Open, before any other call.
  // A message of the log (in sequence order).
  void LoadMessage(std::uint64_t seq, std::int64_t time, std::string_view type);
  // A subscription of subscriberId to type from sequence first on.
  void LoadSubscription(std::string_view subscriberId, std::string_view type, std::uint64_t first);
  void LoadCursor(std::string_view subscriberId, std::uint64_t seq);

  // A message saved with sequence seq (above every earlier one); calls the
  // wakers of the idle subscribers who get it.
  void Appended(std::uint64_t seq, std::int64_t time, std::string_view type);
  // A subscription of subscriberId to type that ended: it covers the
  // messages from first to last.
  void LoadEnded(std::string_view subscriberId, std::string_view type, std::uint64_t first, std::uint64_t last);
  // Subscribes in memory (the records are the caller's): the types the
  // subscriber did not have yet cover the messages from first on.
  void Subscribe(std::string_view subscriberId, const std::vector<std::string>& types, std::uint64_t first);
  // The first sequence of the subscriber's subscription to type; nullopt
  // when it has none.
  std::optional<std::uint64_t> SubscribedFrom(std::string_view subscriberId, std::string_view type) const;
  // Ends the subscription to type at last (the last message it covers): the
  // messages it covers stay the subscriber's to take. Only the last ended
  // subscription of a type is kept.
  void Unsubscribe(std::string_view subscriberId, std::string_view type, std::uint64_t last);
  // The ended subscriptions (subscriber id, type) whose messages are all
  // taken or deleted, forgotten.
  std::vector<std::pair<std::string, std::string>> TakeFinishedEnded();
  // Forgets the subscribers (their records are the caller's).
  void Remove(const std::vector<std::string>& subscriberIds);
  // Forgets the messages saved at or before cutoff (deleted by the cleanup).
  void Trim(std::int64_t cutoff);

  // The next message's key for the subscriber, its cursor written past it;
  // an error when none waits or the write fails (the cursor is then kept).
  [[nodiscard]] Result<std::string> Take(std::string_view subscriberId);
  // Whether a message waits for the subscriber; nullopt for an id that
  // never subscribed.
  std::optional<bool> Pending(std::string_view subscriberId) const;
  std::uint64_t WakeOnAddition(std::string_view subscriberId, std::function<void()> wake);
  void ForgetWaker(std::string_view subscriberId, std::uint64_t ticket);
  // Messages waiting, summed over the subscribers.
  std::uint64_t Total() const;

 private:
  struct Entry {
    std::uint64_t seq;
    std::int64_t time;
    std::uint32_t type;
  };
  // A type's subscription: the active one from a first sequence on, and
  // the last one that ended, over [first, last].
  struct Spans {
    std::optional<std::uint64_t> active;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> ended;
    bool Covers(std::uint64_t seq) const {
      return (active && seq >= *active) || (ended && seq >= ended->first && seq <= ended->second);
    }
  };
  struct Subscriber {
    mutable std::mutex mu;
    std::uint64_t cursor = 0;
    std::unordered_map<std::uint32_t, Spans> types;  // by type id; everyTypeId_ for every type
  };
  bool gets(const Subscriber& s, const Entry& e) const;
  struct Waker {
    std::uint64_t ticket = 0;
    std::function<void()> wake;
  };

  std::uint32_t typeId(std::string_view type);  // logMu_ held exclusively
  std::optional<std::uint32_t> findType(std::string_view type) const;  // logMu_ held
  std::shared_ptr<Subscriber> find(std::string_view subscriberId) const;
  std::shared_ptr<Subscriber> findOrMake(std::string_view subscriberId);
  bool pendingLocked(const Subscriber& s) const;  // s.mu held; takes logMu_ shared
  std::uint64_t waitingLocked(const Subscriber& s) const;  // s.mu and logMu_ held
  void recountLastOfType();  // logMu_ held exclusively

  leveldb::DB& store_;
  const std::string everyType_;
  std::uint32_t everyTypeId_ = 0;  // the type id of everyType_

  // The live log and the types. Locks are taken in the order wakersMu_,
  // subsMu_, a subscriber's mu, logMu_.
  mutable std::shared_mutex logMu_;
  std::deque<Entry> log_;
  std::uint64_t lastSeq_ = 0;
  std::unordered_map<std::string, std::uint32_t> typeIds_;
  std::vector<std::string> typeNames_;
  std::vector<std::uint64_t> lastOfType_;  // by type: the last live message's sequence, 0 when none

  mutable std::shared_mutex subsMu_;
  std::unordered_map<std::string, std::shared_ptr<Subscriber>> subs_;

  mutable std::mutex wakersMu_;
  std::unordered_map<std::string, Waker> wakers_;
  std::uint64_t lastTicket_ = 0;
};

}  // namespace voltarine::distribution
