// The durable subscriber ids a queue knows, in memory: when each was last
// seen, how many connections each has now, and the cap on new ones.
//
// Every id that connects gets subscription records and a sub-queue that
// last until the id is removed, so a port open to anyone could be made to
// hold any number of them. The queue keeps this registry beside its stores:
// an id it knows is always admitted; a new id only while fewer than the
// maximum are known (the message server refuses the rest with 503 before it
// writes anything). An id is seen when it subscribes and for as long as it
// has a connection; the queue's cleanup takes out the ids not seen for
// longer than the time-to-live (TakeExpired) and removes their records and
// sub-queues.
//
// The registry is memory only: the queue loads it from its records at Open
// (Load) and writes the seen times itself. Every operation may be called
// from any thread (one mutex, never held across anything but the map).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voltarine::distribution {

class SubscriberIds {
 public:
  explicit SubscriberIds(std::uint64_t max) : max_(max) {}

  // An id read from the queue's records, seen at seenNs; known whatever
  // the maximum (a store may hold more than a lowered maximum allows).
  void Load(const std::string& id, std::int64_t seenNs);
  // Whether id may subscribe: true when it is known, or when fewer than the
  // maximum are known (it is then known, seen at nowNs, from now on).
  bool Admit(std::string_view id, std::int64_t nowNs);
  // Marks id known (whatever the maximum) and seen at nowNs.
  void Seen(std::string_view id, std::int64_t nowNs);
  // One more, or one fewer, connection of id; an id with a connection is
  // never expired, and is seen at nowNs when its last one ends.
  void Connected(std::string_view id);
  void Disconnected(std::string_view id, std::int64_t nowNs);
  // The ids with a connection now.
  std::vector<std::string> ConnectedIds() const;
  // Takes out, and returns, the ids without a connection last seen before
  // cutoffNs (now minus the time-to-live: not seen for longer than it); they
  // are unknown from now on.
  std::vector<std::string> TakeExpired(std::int64_t cutoffNs);
  // Forgets every id (the queue closed).
  void Clear();

  std::size_t size() const;
  std::uint64_t max() const { return max_; }

 private:
  struct Known {
    std::int64_t seenNs = 0;
    std::uint64_t connections = 0;
  };

  // Constant after construction.
  const std::uint64_t max_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Known> known_;
};

}  // namespace voltarine::distribution
