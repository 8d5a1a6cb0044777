// The WebSocket message server: feeds subscriber applications from the
// persistent subscriber queue.
//
// Start opens the queue and serves WebSocket requests on the given address
// (every interface by default) and port, on any path. A subscriber connects with the query
// parameters "subscriberId" (required) and "messageTypes" (comma-separated,
// optional: all types by default); its subscriptions are written, and from
// then on its messages are taken from its sub-queue one at a time, paced by
// the server interval, and sent as one text frame each. Subscriptions are
// durable and only grow; messages collect while the subscriber is away.
//
// Each connection is served by three coroutines on a small pool of threads
// (never a thread per connection): the poller takes from the queue (the
// LevelDB work runs on a separate pair of threads), the writer sends frames,
// the reader watches for the subscriber's close frame. A close frame, a
// broken connection or a failed write ends the connection.
//
// Threads: Start blocks on the caller's thread until stop is requested (or
// the listener fails) and closes the queue on its way out. WaitForQueue and
// WaitForPort may be called from any thread, before or during Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "distribution/queue.h"

namespace voltarine::distribution {

class MessageServer {
 public:
  MessageServer() = default;
  MessageServer(const MessageServer&) = delete;
  MessageServer& operator=(const MessageServer&) = delete;

  // Builds and opens the queue (its error is returned as it comes), logs
  // "Opening MessageServer on <address>:<port>", listens until stop fires and
  // returns success; a listener failure (e.g. a port already taken, an
  // address that is not this machine's) is returned as an error. The queue is
  // closed on every way out once opened. Port 0 lets the system choose one
  // (see WaitForPort). Address "0.0.0.0" is every interface, IPv6 included
  // where the system has it; any other IPv4 or IPv6 address is that one alone.
  [[nodiscard]] Status Start(std::stop_token stop, std::uint64_t port, std::string queueName,
                             const std::vector<std::string>& messageTypes,
                             std::chrono::nanoseconds serverInterval, std::vector<QueueOption> options,
                             const std::string& address = "0.0.0.0");

  // Blocks until Start has opened the queue (returns it) or Start has ended
  // without one, or stop fires (returns nullptr).
  std::shared_ptr<Queue> WaitForQueue(std::stop_token stop);

  // Blocks until the listener is bound (returns its port) or Start has ended
  // without listening, or stop fires (returns 0).
  std::uint16_t WaitForPort(std::stop_token stop);

 private:
  void publishQueue(std::shared_ptr<Queue> queue);
  void publishPort(std::uint16_t port);
  void markEnded();

  // Guarded by mu_; written by Start, read by the waiters.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<Queue> queue_;
  std::uint16_t port_ = 0;
  bool ended_ = false;
};

}  // namespace voltarine::distribution
