// One STOMP subscription: the ordered stream of messages the broker
// delivers for it.
//
// The STOMP connection's reader thread delivers into it; any number of
// threads may read with Next. Delivery ends after a failure has been
// delivered (a Message whose error is set: "connection closed", or "read
// timeout"), or when Close is called; after that Next returns nullptr at
// once (messages not yet taken are dropped on Close; the broker sends
// un-acknowledged ones again on the next connection).
//
// Flow control: when more than a high-water mark of messages wait unread,
// the subscription asks its connection to stop reading from the socket, and
// lets it go on once the reader has taken half of them. Memory therefore
// stays bounded however slow the reader is.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "bmrs/message.h"
#include "core/result.h"

namespace voltarine::bmrs {

class Subscription {
 public:
  // Called (from the reading thread) to pause and (from Next's caller) to
  // resume the connection's reading.
  struct FlowControl {
    std::function<void()> pause;
    std::function<void()> resume;
  };

  Subscription(std::string id, std::string destination, FlowControl flow = {},
               std::size_t highWater = 512);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next delivered message, in order; nullptr when delivery has ended
  // (after an error message, or after Close) or when stop is requested.
  std::shared_ptr<const Message> Next(std::stop_token stop);

  // Ends delivery: readers waiting in Next return nullptr, and so do later calls.
  void Close();

  const std::string& id() const { return id_; }
  const std::string& destination() const { return destination_; }
  bool ended() const;

  // --- the STOMP connection's side ---
  // Adds a delivered message; ignored once delivery has ended.
  void Deliver(std::shared_ptr<const Message> message);
  // Adds the error message and ends delivery once it has been taken.
  void Fail(const Error& error);

 private:
  const std::string id_;
  const std::string destination_;
  const FlowControl flow_;
  const std::size_t highWater_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<const Message>> queue_;  // guarded by mu_
  bool failed_ = false;   // guarded by mu_: the last queued message is the error
  bool closed_ = false;   // guarded by mu_: nothing more is handed out
  bool paused_ = false;   // guarded by mu_
  int waiters_ = 0;       // guarded by mu_: readers blocked in Next
};

}  // namespace voltarine::bmrs
