/*
 * Tracks subscriber ids in one mutex-guarded map that holds a last-seen time and an
 * open-connection count for each. Load, Seen and Connected insert an id they don't find, while
 * Admit alone applies the cap. Connected and Disconnected move the count, and a count above zero
 * keeps an id out of reach of TakeExpired, however old its time is.
 */
#include "distribution/subscriber_ids.h"

#include <algorithm>

namespace voltarine::distribution {

void SubscriberIds::Load(const std::string& id, std::int64_t seenNs) {
  std::lock_guard lock(mu_);
  Known& k = known_[id];
  // Taking the maximum keeps time from moving back when calls arrive out of order: 50 and then 40
  // leaves 50.
  k.seenNs = std::max(k.seenNs, seenNs);
}

bool SubscriberIds::Admit(std::string_view id, std::int64_t nowNs) {
  std::lock_guard lock(mu_);
  std::string key(id);
  if (known_.contains(key)) return true;
  if (known_.size() >= max_) return false;
  known_.emplace(std::move(key), Known{nowNs, 0});
  return true;
}

void SubscriberIds::Seen(std::string_view id, std::int64_t nowNs) {
  std::lock_guard lock(mu_);
  Known& k = known_[std::string(id)];
  k.seenNs = std::max(k.seenNs, nowNs);
}

void SubscriberIds::Connected(std::string_view id) {
  std::lock_guard lock(mu_);
  ++known_[std::string(id)].connections;
}

void SubscriberIds::Disconnected(std::string_view id, std::int64_t nowNs) {
  std::lock_guard lock(mu_);
  auto it = known_.find(std::string(id));
  if (it == known_.end()) return;  // forgotten by Clear meanwhile
  // The count is unsigned, so going below zero would wrap to a huge value and the id could never
  // expire. Zero is possible here when Clear ran and Seen added the id again before this call.
  if (it->second.connections > 0) --it->second.connections;
  it->second.seenNs = std::max(it->second.seenNs, nowNs);
}

std::vector<std::string> SubscriberIds::ConnectedIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, k] : known_) {
    if (k.connections > 0) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> SubscriberIds::TakeExpired(std::int64_t cutoffNs) {
  std::lock_guard lock(mu_);
  std::vector<std::string> expired;
  for (auto it = known_.begin(); it != known_.end();) {
    if (it->second.connections == 0 && it->second.seenNs < cutoffNs) {
      expired.push_back(it->first);
      it = known_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void SubscriberIds::Clear() {
  std::lock_guard lock(mu_);
  known_.clear();
}

std::size_t SubscriberIds::size() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

}  // namespace voltarine::distribution
