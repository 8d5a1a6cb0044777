// The WebSocket message server: feeds subscriber applications from the
// persistent subscriber queue.
//
// Start opens the queue and serves WebSocket requests on the given address
// (every interface by default) and port, on any path. A subscriber connects with the query
// parameters "subscriberId" (required) and "messageTypes" (comma-separated,
// optional: every type by default, a type outside Start's messageTypes
// too, such as a flow the feed adds later or a message of no type; named
// types must be among Start's messageTypes, or when it has none, names of
// 1 to 60 letters, digits or "_"); its subscriptions are written, and from
// then on its messages are taken from its sub-queue one at a time, paced by
// the server interval, and sent as one text message each: one frame, but
// for the rows JSON of a large message, stored packed in the queue
// (transform/packed_json.h), which is read back and sent as fragments of at
// most 256 KiB, so that it is never held whole. A subscriber whose
// sub-queue is empty costs no polling: the queue wakes its connection when
// an item is queued for it, and that first item goes out at once. Subscriptions are
// durable and only grow; messages collect while the subscriber is away.
//
// Each connection is served on a small pool of threads (never a thread per
// connection): its poller, a coroutine, takes from the queue (the LevelDB
// work runs on a separate pair of threads) and sends each message as a
// frame, and runs only while the subscriber's sub-queue holds items (an idle
// connection holds no coroutine, only a waker with the queue); its reader, a
// chain of reads, watches for the subscriber's close frame. A close frame, a
// broken connection or a failed write ends the connection.
//
// The port may face an open network, so everything a peer can hold has a
// bound (ServerSettings): the upgrade request must arrive complete within a
// deadline; an idle connection is pinged and closed when it stops answering;
// a frame the subscriber does not take within a deadline closes it; the
// number of subscribers and of sockets is capped, and a reserve of
// descriptors is kept for the queue so that running out of them never ends
// the run. An id has one connection at a time: a newer connection with the
// same id replaces the older one, which gets a close frame saying so.
// Refusals are plain HTTP replies and write nothing: 400 (no id, an id longer
// than 256 bytes, a flow the queue does not serve), 401 (tokens in force and
// the id's token not given), 403 (origin), 503 (subscribers at the maximum,
// or a new id while the queue keeps the most ids it may: see
// subscriber_ids.h; ids unused for longer than the time-to-live are removed
// by the queue's cleanup).
// What a stalled subscriber can lose is bounded: the poller takes one message
// at a time, the next once the last is written, and a subscriber socket has
// a small send buffer (see docs/reliability.md).
//
// The server is three parts, as Beast's multi-session examples are: the
// listener and the admission (listener.h, admission.h: accepting, the
// limits, tokens, origins, refusals), the subscriber connection
// (subscriber_connection.h: poller, reader, writer, deadlines) and this
// class, the lifecycle (start, SIGHUP, stop).
//
// Threads: Start blocks on the caller's thread until stop is requested (or
// the listener fails) and closes the queue on its way out. WaitForQueue and
// WaitForPort may be called from any thread, before or during Start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "distribution/queue.h"
#include "distribution/server_settings.h"

namespace voltarine::distribution {

class MessageServer {
 public:
  explicit MessageServer(ServerSettings settings = {}) : settings_(std::move(settings)) {}
  MessageServer(const MessageServer&) = delete;
  MessageServer& operator=(const MessageServer&) = delete;

  // Raises the open-files limit (see open_files.h), reads the tokens file
  // when one is given (its error is returned; SIGHUP re-reads it while Start
  // runs, keeping the tokens in force when the new file is wrong; without a
  // file a SIGHUP is logged as nothing to reload; either way it does not end
  // the process while Start runs; once Start has returned SIGHUP's action is
  // the default, the end of the process), builds and
  // opens the queue (its error is returned as it comes), logs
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

  // Subscribers connected now (admitted and not yet gone: see admission.h);
  // any thread, 0 before and after Start.
  std::size_t SubscriberCount() const { return subscribers_.load(); }

 private:
  [[nodiscard]] Result<std::shared_ptr<Queue>> openQueue(std::stop_token stop, std::string queueName,
                                                         std::vector<QueueOption> options) const;
  void publishQueue(std::shared_ptr<Queue> queue);
  void publishPort(std::uint16_t port);
  void markEnded();

  // Constant after construction.
  const ServerSettings settings_;

  // Kept by the admission of Start, read by anyone.
  std::atomic<std::size_t> subscribers_ = 0;

  // Guarded by mu_; written by Start, read by the waiters.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<Queue> queue_;
  std::uint16_t port_ = 0;
  bool ended_ = false;
};

}  // namespace voltarine::distribution
