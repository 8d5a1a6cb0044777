// Bounded channels between threads, and a wait on several at once.
//
// Channel<T> is a first-in first-out queue with a fixed capacity. With
// capacity 0 it is a rendezvous: Send returns only once a receiver has taken
// the value. With capacity N a sender waits while N values are buffered.
// Close() ends the channel: waiting and later senders fail (their values are
// not delivered), receivers still get the buffered values and then see the
// end. Every blocking call also gives up when its stop_token is triggered.
//
// WaitAny(stop, a, b, ...) waits until one of the channels can be received
// from (a value is waiting, or it is closed) and returns its index, picked at
// random among those ready at the same moment, so no channel has priority.
//
// All operations are safe from any number of threads. A Channel must outlive
// every call on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <utility>
#include <vector>

namespace voltarine {

namespace channel_detail {
// A waiter of WaitAny, registered with every channel it watches.
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool signalled = false;

  void Signal() {
    std::lock_guard lock(mu);
    signalled = true;
    cv.notify_all();
  }
};
}  // namespace channel_detail

enum class ReceiveState { kValue, kEmpty, kClosed };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // True when the value was accepted (taken by a receiver, or buffered);
  // false when the channel is closed or stop was requested first.
  bool Send(T value, std::stop_token stop = {}) {
    return SendUntil(std::move(value), std::chrono::steady_clock::time_point::max(), stop);
  }

  // Send that also gives up at the deadline.
  bool SendUntil(T value, std::chrono::steady_clock::time_point deadline,
                 std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (pending_.empty() && buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      NotifyLocked();
      return true;
    }
    PendingSend mine{&value, false};
    pending_.push_back(&mine);
    NotifyLocked();
    auto done = [&] { return mine.done || closed_; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, stop, done);
    } else {
      cv_.wait_until(lock, stop, deadline, done);
    }
    if (mine.done) return true;
    std::erase(pending_, &mine);
    return false;
  }

  // Never waits: true when the value went into the buffer (capacity 0 never
  // has room) and the channel is open.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || !pending_.empty() || buffer_.size() >= capacity_) return false;
    buffer_.push_back(std::move(value));
    NotifyLocked();
    return true;
  }

  // The next value; nullopt when the channel is closed and empty, or when
  // stop was requested before a value came.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return ReadyLocked(); });
    std::optional<T> out;
    TakeLocked(out);
    return out;
  }

  // Never waits.
  ReceiveState TryReceive(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (TakeLocked(out)) return ReceiveState::kValue;
    return closed_ ? ReceiveState::kClosed : ReceiveState::kEmpty;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    NotifyLocked();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Values buffered or offered by waiting senders.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buffer_.size() + pending_.size();
  }

  std::size_t capacity() const { return capacity_; }

  // For WaitAny.
  bool Ready() const {
    std::lock_guard lock(mu_);
    return ReadyLocked();
  }
  void AddWaiter(channel_detail::Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(channel_detail::Waiter* w) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

 private:
  struct PendingSend {
    T* value;
    bool done;
  };

  bool ReadyLocked() const { return !buffer_.empty() || !pending_.empty() || closed_; }

  bool TakeLocked(std::optional<T>& out) {
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!pending_.empty()) {  // room made: the oldest waiting sender moves in
        PendingSend* p = pending_.front();
        pending_.pop_front();
        buffer_.push_back(std::move(*p->value));
        p->done = true;
        cv_.notify_all();
      }
      return true;
    }
    if (!pending_.empty()) {  // rendezvous: take straight from the sender
      PendingSend* p = pending_.front();
      pending_.pop_front();
      out.emplace(std::move(*p->value));
      p->done = true;
      cv_.notify_all();
      return true;
    }
    return false;
  }

  void NotifyLocked() {
    cv_.notify_all();
    for (auto* w : waiters_) w->Signal();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> buffer_;              // guarded by mu_
  std::deque<PendingSend*> pending_;  // guarded by mu_; senders waiting for room or a taker
  std::vector<channel_detail::Waiter*> waiters_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

// Index of a channel that can be received from, chosen at random among those
// ready; sizeof...(chans) when stop was requested first.
template <typename... Channels>
std::size_t WaitAny(std::stop_token stop, Channels&... chans) {
  constexpr std::size_t n = sizeof...(Channels);
  channel_detail::Waiter waiter;
  (chans.AddWaiter(&waiter), ...);
  std::size_t chosen = n;
  thread_local std::minstd_rand rng{std::random_device{}()};
  while (true) {
    bool ready[n] = {chans.Ready()...};
    std::size_t count = 0;
    for (bool r : ready) count += r ? 1 : 0;
    if (count > 0) {
      std::size_t pick = std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
      for (std::size_t i = 0; i < n; ++i) {
        if (ready[i] && pick-- == 0) {
          chosen = i;
          break;
        }
      }
      break;
    }
    std::unique_lock lock(waiter.mu);
    if (!waiter.cv.wait(lock, stop, [&] { return waiter.signalled; })) break;
    waiter.signalled = false;
  }
  (chans.RemoveWaiter(&waiter), ...);
  return chosen;
}

}  // namespace voltarine
