// The subscriber connection of the message server: the upgrade, the poller
// (takes and writes), the reader (watches for the close frame) and their
// deadlines. One of the server's Asio files.
#include "distribution/subscriber_connection.h"

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "distribution/offload.h"
#include "transform/packed_json.h"

namespace voltarine::distribution {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The most a subscriber may send in one message (it is read and ignored).
constexpr std::size_t kMaxSubscriberMessage = 64 * 1024;
// The largest part of a packed message's text held and written at a time.
constexpr std::size_t kFragmentBytes = 256 * 1024;
// The close frame of a connection replaced by a newer one with its id: a
// code of the range left to applications, and a reason for people.
constexpr std::uint16_t kReplacedCode = 4000;
constexpr std::string_view kReplacedReason = "replaced by a newer connection with the same subscriberId";

// Without permessage-deflate (never offered to subscribers): no compression
// state in each stream.
using WebSocket = websocket::stream<tcp::socket, false>;

// Bytes taken from the socket by one read of the reader while no message of
// the subscriber is in progress, and the growth of a message in progress.
constexpr std::size_t kReadChunk = 16;
constexpr std::size_t kPartialGrowth = 4096;

}  // namespace

// One subscriber connection. Its work runs on the connection's strand (the
// socket's executor), so its members need no lock; another strand reaches
// it only through a post (Replace, the queue's waker). The work: the
// poller, a coroutine that takes the subscriber's messages and writes them,
// which runs only while the sub-queue holds items (an idle connection is
// parked: it holds a waker with the queue and no coroutine), and the
// reader, a chain of reads with a callback each.
class SubscriberConnection : public std::enable_shared_from_this<SubscriberConnection> {
 public:
  SubscriberConnection(SubscriberService& s, tcp::socket socket, SocketSlot slot, std::string id,
                       std::vector<std::string> types)
      : service(s), seen(s.queue->MarkConnected(id)), socketSlot(std::move(slot)), ws(std::move(socket)),
        pause(ws.get_executor()), subscriberId(std::move(id)), messageTypes(std::move(types)) {}
  // Admitted before it was made (Admission::Admit).
  ~SubscriberConnection() { service.admission.Leave(subscriberId); }

  // Ends the connection's work: the poller stops at once (a frame being
  // written is finished first, within its deadline); a parked connection
  // is closed.
  void Cancel();

  // Runs fn (on this strand) once this connection's poller has ended: it
  // takes nothing from the sub-queue any more, and neither does any
  // connection that this one replaced.
  void OnPollerEnded(std::function<void()> fn) {
    if (pollerEnded) return fn();
    whenPollerEnded = std::move(fn);
  }
  void PollerEnded() {
    pollerEnded = true;
    if (auto fn = std::exchange(whenPollerEnded, nullptr)) fn();
  }

  // A newer connection took the id: the poller ends with a close frame
  // saying so.
  void Replace() {
    if (cancelled) return;
    replaced = true;
    Logf("subscriber {}: replaced by a newer connection", logId());
    Cancel();
  }

  // The frame in hand was not taken in time: the socket is closed under it.
  void WriteTimedOut() {
    Logf(LogLevel::kWarning, "subscriber {}: a frame was not taken within {} ms, closing the connection", logId(),
         std::chrono::duration_cast<std::chrono::milliseconds>(service.settings.writeDeadline).count());
    Cancel();
    error_code ignored;
    ws.next_layer().close(ignored);
  }

  SubscriberService& service;
  const ConnectedSubscriber seen;  // keeps the id from the queue's cleanup while the connection lives
  SocketSlot socketSlot;
  WebSocket ws;
  // The poller's pacing, its wait for an item, and the deadline of the frame
  // it writes.
  asio::steady_timer pause;
  const std::string subscriberId;
  // The id as log lines show it (made when needed: an idle connection keeps
  // no copy).
  std::string logId() const { return EscapeForLog(subscriberId); }
  std::vector<std::string> messageTypes;  // asked for; emptied once the subscriptions are written
  std::shared_ptr<SubscriberConnection> previous;  // the connection this one replaced, until its poller has ended
  bool cancelled = false;
  bool replaced = false;
  bool writing = false;               // a frame is being handed to the socket
  bool parked = false;                // no poller runs: it waits for the waker of wakerTicket (none: 0)
  std::uint64_t wakerTicket = 0;
  bool pollerEnded = false;
  std::function<void()> whenPollerEnded;  // set by a newer connection with the id
  // The reader's: the bytes of one read, and the subscriber's message being
  // read, kept (up to the read limit) for the log line of a failed read.
  std::array<char, kReadChunk> readChunk;
  std::string partialMessage;
};

namespace {

asio::awaitable<void> pollAndWrite(SubscriberService& service, std::shared_ptr<SubscriberConnection> conn);
asio::awaitable<void> finishConnection(std::shared_ptr<SubscriberConnection> conn);

}  // namespace

void SubscriberConnection::Cancel() {
  if (cancelled) return;
  cancelled = true;
  if (!parked) {
    if (!writing) pause.cancel();  // while writing, it holds the write's deadline
    return;
  }
  parked = false;
  if (wakerTicket != 0) service.queue->ForgetWaker(subscriberId, std::exchange(wakerTicket, 0));
  asio::co_spawn(ws.get_executor(), finishConnection(shared_from_this()), asio::detached);
}

namespace {

// The poller from where it left off (its subscriptions written), until it
// parks again or the connection ends.
asio::awaitable<void> resumePolling(std::shared_ptr<SubscriberConnection> conn) {
  co_await pollAndWrite(conn->service, conn);
  if (!conn->parked) co_await finishConnection(std::move(conn));
}

// What wakes the parked poller of conn when an item is queued for it: a
// post to the connection's strand, which does nothing once the connection
// has gone or ended.
std::function<void()> itemWaker(const std::shared_ptr<SubscriberConnection>& conn) {
  return [weak = std::weak_ptr<SubscriberConnection>(conn)] {
    auto c = weak.lock();
    if (!c) return;
    auto strand = c->ws.get_executor();
    asio::post(strand, [c = std::move(c)]() mutable {
      if (!c->parked || c->cancelled) return;
      c->parked = false;
      c->wakerTicket = 0;
      auto ex = c->ws.get_executor();
      asio::co_spawn(ex, resumePolling(std::move(c)), asio::detached);
    });
  };
}

// A stored message as the subscriber receives it: its bytes, or the rows
// JSON of a packed one, read back a part at a time and sent as the fragments
// of one message (one frame when it fits one part). Returns the write's
// error; a packed message that cannot be read is logged and skipped.
asio::awaitable<error_code> writeStored(SubscriberConnection& conn, const std::string& stored) {
  if (!transform::IsPackedJson(stored)) {
    auto [ec, n] = co_await conn.ws.async_write(asio::buffer(stored), kNoThrow);
    co_return ec;
  }
  Result<transform::PackedJsonReader> reader = transform::PackedJsonReader::Open(stored);
  if (!reader) {
    Logf(LogLevel::kWarning, "error reading a message for subscriber {}: {}", conn.logId(), reader.error());
    co_return error_code{};
  }
  std::string part;
  do {
    part.clear();
    reader->Read(part, kFragmentBytes);
    auto [ec, n] = co_await conn.ws.async_write_some(reader->done(), asio::buffer(part), kNoThrow);
    if (ec) co_return ec;
  } while (!reader->done());
  co_return error_code{};
}

// The stored message as a log line shows it.
std::string storedForLog(const std::string& stored) {
  if (transform::IsPackedJson(stored)) return fmt::format("(packed rows JSON, {} bytes stored)", stored.size());
  return EscapeForLog(stored);
}

// One message to the subscriber, closed under it when it is not taken
// within the write deadline.
asio::awaitable<error_code> writeFrame(std::shared_ptr<SubscriberConnection> conn, const std::string& payload) {
  conn->writing = true;
  conn->pause.expires_after(conn->service.settings.writeDeadline);
  conn->pause.async_wait([conn](error_code ec) {
    if (!ec && conn->writing) conn->WriteTimedOut();
  });
  error_code ec = co_await writeStored(*conn, payload);
  conn->writing = false;
  conn->pause.cancel();
  co_return ec;
}

// Writes the subscriptions of conn; false (logged) when they could not be.
asio::awaitable<bool> subscribe(SubscriberService& service, std::shared_ptr<SubscriberConnection> conn) {
  auto queue = service.queue;
  auto write = [queue, id = conn->subscriberId, types = conn->messageTypes] { return queue->Subscribe(id, types); };
  Status subscribed = co_await Offload(service.storeThreads, std::move(write));
  if (!subscribed) {
    Logf(LogLevel::kWarning, "error susbcribing {} for messageTypes {}", conn->logId(), GoStringSliceLiteral(conn->messageTypes));
  }
  std::vector<std::string>().swap(conn->messageTypes);  // not needed again
  co_return subscribed.has_value();
}

// Parks conn when the sub-queue is still empty as the waker is left: true
// when parked; false when an item came meanwhile.
bool park(Queue& queue, const std::shared_ptr<SubscriberConnection>& conn) {
  std::uint64_t ticket = queue.WakeOnAddition(conn->subscriberId, itemWaker(conn));
  if (ticket == 0) return false;
  conn->parked = true;
  conn->wakerTicket = ticket;
  return true;
}

// What became of one take: a message written or a take that failed while
// items wait (the pause follows), an item passed over (the next follows at
// once), or the end of the connection.
enum class Taken { kPause, kNoPause, kEnd };

// Takes the subscriber's next message and writes it as one message.
asio::awaitable<Taken> takeAndWrite(SubscriberService& service, std::shared_ptr<SubscriberConnection> conn) {
  auto queue = service.queue;
  auto take = [queue, id = conn->subscriberId] { return queue->DequeuePayload(id); };
  Result<std::string> payload = co_await Offload(service.storeThreads, std::move(take));
  if (!payload) {
    // A stale item is passed over at once, and so is a failed take that left
    // the sub-queue empty: the wait for the next item needs no pause.
    if (payload.error().Is(ErrStaleMessage()) || queue->HasPending(conn->subscriberId) == false) {
      co_return Taken::kNoPause;
    }
    co_return Taken::kPause;
  }
  if (conn->cancelled) co_return Taken::kEnd;  // taken as the connection ended: given up
  error_code ec = co_await writeFrame(conn, *payload);
  if (!ec) co_return Taken::kPause;
  // A deadline that closed the socket has said so already.
  if (!conn->cancelled && ec != beast::error::timeout) {
    Logf(LogLevel::kWarning, "error writing websocket message {}: {}", storedForLog(*payload), ec.message());
  }
  co_return Taken::kEnd;
}

// The poller's work once the subscriptions are written: takes the
// subscriber's messages one at a time and writes each as a text frame,
// pausing one server interval after every message (and after a failed take
// while items wait). The next message is taken only once the last one is
// written, so a stalled subscriber holds none beyond the one being written.
// Returns when the connection ends, or parked (conn->parked) when the
// sub-queue is empty.
asio::awaitable<void> pollAndWrite(SubscriberService& service, std::shared_ptr<SubscriberConnection> conn) {
  while (!conn->cancelled) {
    // An empty sub-queue is recognised from memory: an idle subscriber reads
    // no disk. While it is empty nothing runs for the connection: the
    // queue's next addition for the subscriber resumes the poller (see
    // itemWaker), the connection's end closes it (Cancel).
    if (service.queue->HasPending(conn->subscriberId) == false) {
      if (park(*service.queue, conn)) co_return;
      continue;
    }
    const Taken taken = co_await takeAndWrite(service, conn);
    if (taken == Taken::kEnd) break;
    if (taken == Taken::kNoPause) continue;
    if (conn->cancelled) break;
    // The pacing: one take per server interval while items wait.
    conn->pause.expires_after(service.interval);
    co_await conn->pause.async_wait(kNoThrow);
  }
}

// Resumes the caller on its own strand once previous's poller has ended.
// previous is let go of on its own strand: the waiting caller holds no
// reference to it (it would hold one to the caller meanwhile).
asio::awaitable<void> pollerEnded(std::shared_ptr<SubscriberConnection> previous) {
  auto ex = co_await asio::this_coro::executor;
  auto initiation = [ex, &previous](auto handler) {
    auto resume = [ex, handler = std::make_shared<decltype(handler)>(std::move(handler))] {
      asio::post(ex, [handler] { std::move(*handler)(); });
    };
    auto theirs = previous->ws.get_executor();
    asio::post(theirs, [p = std::move(previous), resume = std::move(resume)]() mutable {
      p->OnPollerEnded(std::move(resume));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

// The poller's start: waits until the connection it replaced (if any) has
// stopped taking from the sub-queue, so that one id never has two takers,
// writes the subscriptions, then polls and writes until it parks or the
// connection ends. A connection whose subscriptions could not be written
// delivers nothing: it parks without a waker until the subscriber leaves.
asio::awaitable<void> listenForMessages(SubscriberService& service, std::shared_ptr<SubscriberConnection> conn) {
  if (auto previous = std::move(conn->previous)) co_await pollerEnded(std::move(previous));
  if (!conn->cancelled) {
    if (co_await subscribe(service, conn)) {
      conn->ws.text(true);
      co_await pollAndWrite(service, conn);
    } else if (!conn->cancelled) {
      conn->parked = true;
    }
    if (conn->parked) co_return;
  }
  co_await finishConnection(std::move(conn));
}

// The end of the connection, once its poller has ended: with a close frame
// saying so when it was replaced, otherwise by closing the network
// connection.
asio::awaitable<void> finishConnection(std::shared_ptr<SubscriberConnection> conn) {
  conn->Cancel();
  conn->PollerEnded();
  if (conn->replaced) {
    // Bounded by the stream's own closing deadline.
    websocket::close_reason reason(kReplacedCode);
    reason.reason.assign(kReplacedReason.data(), kReplacedReason.size());
    co_await conn->ws.async_close(reason, kNoThrow);  // whatever comes of it, the socket is closed next
  }
  // Otherwise no close frame of ours: the network connection is simply closed.
  error_code ignored;
  auto& socket = conn->ws.next_layer();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Where the reader's next read goes: the connection's small chunk while no
// message of the subscriber is in progress, else the growing end of the
// message kept so far (kept bytes).
asio::mutable_buffer readBuffer(SubscriberConnection& conn, std::size_t kept) {
  if (kept == 0) return asio::buffer(conn.readChunk);
  conn.partialMessage.resize(kept + kPartialGrowth);
  return asio::buffer(conn.partialMessage.data() + kept, kPartialGrowth);
}

// Keeps the bytes of a message in progress after a read of n bytes; drops
// them once the message is done.
void keepPartial(SubscriberConnection& conn, std::size_t kept, std::size_t n) {
  std::string& partial = conn.partialMessage;
  if (conn.ws.is_message_done()) {
    std::string().swap(partial);
  } else if (kept == 0) {
    partial.assign(conn.readChunk.data(), n);
  }
}

// The log line of a read that ended the connection, when it says something.
void logReadEnd(const SubscriberConnection& conn, error_code ec) {
  const std::string& partial = conn.partialMessage;
  bool inMessage = !partial.empty() || ec == websocket::error::message_too_big;
  if (inMessage && ec != asio::error::operation_aborted) {
    Logf(LogLevel::kWarning, "error reading subscriber message: {}, error: {}", EscapeForLog(partial), ec.message());
  } else if (ec == beast::error::timeout) {
    Logf("subscriber {}: no answer to a ping, closing the connection", conn.logId());
  }
}

// The reader: watches for a close frame (Beast answers pings, sends its own
// and keeps the idle deadline meanwhile). Messages from the subscriber are
// read and ignored, so that a close frame sent after one still ends the
// connection. One read at a time, each completion starting the next: while
// no message is in progress a read takes a few bytes into the connection's
// own chunk, and a message's bytes are kept only while it is read.
void readFromSubscriber(std::shared_ptr<SubscriberConnection> conn) {
  const std::size_t kept = conn->partialMessage.size();
  asio::mutable_buffer into = readBuffer(*conn, kept);
  WebSocket& ws = conn->ws;
  ws.async_read_some(into, [conn = std::move(conn), kept](error_code ec, std::size_t n) mutable {
    if (kept > 0) conn->partialMessage.resize(kept + n);
    if (!ec) {
      keepPartial(*conn, kept, n);
      if (!conn->cancelled) readFromSubscriber(std::move(conn));
      return;
    }
    logReadEnd(*conn, ec);
    conn->Cancel();
  });
}

// The connection of an admitted subscriber, its stream set up for the
// upgrade: the read limit, the deadlines of the handshake and of the idle
// connection (with pings), and the body of a refused handshake.
std::shared_ptr<SubscriberConnection> newConnection(SubscriberService& service, tcp::socket socket, SocketSlot slot,
                                                    SubscriberRequest wanted) {
  auto conn = std::make_shared<SubscriberConnection>(service, std::move(socket), std::move(slot),
                                                     std::move(wanted.subscriberId), std::move(wanted.messageTypes));
  conn->ws.read_message_max(kMaxSubscriberMessage);
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = service.settings.requestDeadline;
  timeouts.idle_timeout = 2 * service.settings.pingInterval;  // a ping at half of it
  timeouts.keep_alive_pings = true;
  conn->ws.set_option(timeouts);
  // Beast answers a handshake it refuses with its own status; the body says
  // what this server says for every failed handshake.
  conn->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    if (res.result() != http::status::switching_protocols) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = std::string(kConnectionFailed);
      res.prepare_payload();
    }
  }));
  return conn;
}

// Makes conn its id's connection; the one it replaces, if any, is told so
// on its own strand, and conn's poller waits for that one's to end.
void takeOverId(SubscriberService& service, const std::shared_ptr<SubscriberConnection>& conn) {
  conn->previous = service.admission.Register(conn->subscriberId, conn);
  if (!conn->previous) return;
  auto ex = conn->previous->ws.get_executor();
  asio::post(ex, [previous = conn->previous] { previous->Replace(); });
}

}  // namespace

asio::awaitable<void> ServeSubscriber(SubscriberService& service, tcp::socket socket, SocketSlot slot,
                                      const http::request<http::string_body>& request, SubscriberRequest wanted) {
  auto conn = newConnection(service, std::move(socket), std::move(slot), std::move(wanted));
  auto [ec] = co_await conn->ws.async_accept(request, kNoThrow);
  if (ec) {
    Logf(LogLevel::kWarning, "websocket upgrade error: {}", ec.message());
    co_return;
  }
  takeOverId(service, conn);
  auto ex = conn->ws.get_executor();
  asio::co_spawn(ex, listenForMessages(service, conn), asio::detached);
  readFromSubscriber(conn);
}

}  // namespace voltarine::distribution
