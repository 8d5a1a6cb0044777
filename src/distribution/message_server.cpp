// The listener and the per-connection coroutines of the message server. The
// only file of the subsystem that includes Asio and Beast.
#include "distribution/message_server.h"

#include <array>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "distribution/open_files.h"
#include "distribution/subscriber_request.h"
#include "distribution/subscriber_tokens.h"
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
constexpr std::string_view kConnectionFailed = "Websocket connection failed\n";
// Threads running the connections' coroutines, and threads for the queue's
// LevelDB work (which may wait for the disk).
constexpr int kIoThreads = 2;
constexpr int kStoreThreads = 2;
// Bounds on what a subscriber may send.
constexpr std::size_t kMaxRequestHeader = 16 * 1024;
constexpr std::size_t kMaxRequestBody = 16 * 1024;
constexpr std::size_t kMaxSubscriberMessage = 64 * 1024;
// The largest part of a packed message's text held and written at a time.
constexpr std::size_t kFragmentBytes = 256 * 1024;

constexpr std::string_view kIdTooLong = "subscriberId longer than 256 bytes\n";
constexpr std::string_view kTokenRefused = "subscriber token missing or wrong\n";
constexpr std::string_view kTooManySubscribers = "too many subscribers\n";
constexpr std::string_view kTooManySubscriberIds =
    "too many subscriberIds: the server keeps at most {}, and a new subscriberId is refused until unused ones "
    "expire\n";
// The close frame of a connection replaced by a newer one with its id: a
// code of the range left to applications, and a reason for people.
constexpr std::uint16_t kReplacedCode = 4000;
constexpr std::string_view kReplacedReason = "replaced by a newer connection with the same subscriberId";
// How long the listener waits before it tries again when it may not, or
// cannot, take a connection.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

struct Connection;

// One accepted socket counted against the server's budget, from the
// listener until the request or the connection made of it has ended.
class SocketSlot {
 public:
  explicit SocketSlot(std::atomic<std::size_t>& open) : open_(&open) { ++open; }
  SocketSlot(SocketSlot&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
  SocketSlot& operator=(SocketSlot&&) = delete;
  ~SocketSlot() {
    if (open_) --*open_;
  }

 private:
  std::atomic<std::size_t>* open_;
};

// The subscriber connections by id, and their count. Used from every
// connection's strand; guarded by mu_.
class Subscribers {
 public:
  Subscribers(std::atomic<std::size_t>& count, std::uint64_t max) : count_(count), max_(max) {}

  // Counts one more subscriber, unless the maximum is reached and the id has
  // no connection that the new one would replace.
  bool Admit(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    bool replacing = it != byId_.end() && !it->second.expired();
    if (count_.load() >= max_ && !replacing) return false;
    ++count_;
    return true;
  }

  // Makes conn its id's connection; returns the connection it replaces
  // (null when none).
  std::shared_ptr<Connection> Register(const std::string& id, const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu_);
    std::weak_ptr<Connection>& current = byId_[id];
    std::shared_ptr<Connection> previous = current.lock();
    current = conn;
    return previous;
  }

  std::size_t count() const { return count_.load(); }

  // Uncounts an admitted subscriber whose connection has gone; the id is
  // forgotten unless a newer connection holds it.
  void Leave(const std::string& id) {
    std::lock_guard lock(mu_);
    --count_;
    auto it = byId_.find(id);
    if (it != byId_.end() && it->second.expired()) byId_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<Connection>> byId_;
  std::atomic<std::size_t>& count_;
  const std::uint64_t max_;
};

// Shared by the listener and every connection; outlives them all.
struct Server {
  Server(const ServerSettings& s, std::atomic<std::size_t>& subscriberCount)
      : settings(s), subscribers(subscriberCount, s.maxSubscribers),
        allowedOrigins(ParseOriginList(s.allowedOrigins)) {}

  // The tokens in force; null when no tokens file was given. Swapped whole
  // when the file is re-read.
  std::shared_ptr<const SubscriberTokens> tokens() {
    std::lock_guard lock(tokensMu);
    return tokensInForce;
  }
  void setTokens(std::shared_ptr<const SubscriberTokens> t) {
    std::lock_guard lock(tokensMu);
    tokensInForce = std::move(t);
  }

  // Constant once Start has set them, before the first connection.
  const ServerSettings& settings;
  std::shared_ptr<Queue> queue;
  std::vector<std::string> messageTypes;  // the flows the queue serves
  std::chrono::nanoseconds interval;
  std::size_t socketBudget = 0;
  Subscribers subscribers;  // declared before the io_context: connections leave it as they go
  const std::vector<std::string> allowedOrigins;

  std::atomic<std::size_t> openSockets = 0;  // accepted and not yet closed
  std::mutex tokensMu;
  std::shared_ptr<const SubscriberTokens> tokensInForce;  // guarded by tokensMu

  asio::io_context ioc{kIoThreads};
  asio::thread_pool storeThreads{kStoreThreads};
  std::optional<tcp::acceptor> acceptor;  // destroyed before the io_context
  std::optional<asio::signal_set> hangUp;  // SIGHUP re-reads the tokens file, if any
};

// Runs fn on the store threads and resumes the calling coroutine on its own
// executor with fn's result.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn>> offload(Server& server, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto ex = co_await asio::this_coro::executor;
  // Named rather than temporary: g++ 12 mishandles temporaries with
  // captures inside co_await expressions.
  auto initiation = [&server, ex, fn = std::move(fn)](auto handler) mutable {
    asio::post(server.storeThreads, [ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
      // fn is done with (and its captures released) before the caller
      // resumes: nothing of the connection is destroyed on this thread.
      R result = [f = std::move(fn)]() mutable { return f(); }();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiation),
                                                                                   asio::use_awaitable);
  co_return result;
}

// Without permessage-deflate (never offered to subscribers): no compression
// state in each stream.
using WebSocket = websocket::stream<tcp::socket, false>;

// Bytes taken from the socket by one read of the reader while no message of
// the subscriber is in progress, and the growth of a message in progress.
constexpr std::size_t kReadChunk = 16;
constexpr std::size_t kPartialGrowth = 4096;

// One subscriber connection. Its work runs on the connection's strand (the
// socket's executor), so its members need no lock; another strand reaches
// it only through a post (Replace, the queue's waker). The work: the
// poller, a coroutine that takes the subscriber's messages and writes them,
// which runs only while the sub-queue holds items (an idle connection is
// parked: it holds a waker with the queue and no coroutine), and the
// reader, a chain of reads with a callback each.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Server& s, tcp::socket socket, SocketSlot slot, std::string id, std::vector<std::string> types)
      : server(s), counted(s.queue->CountConnectedSubscriber(id)), socketSlot(std::move(slot)), ws(std::move(socket)),
        pause(ws.get_executor()), subscriberId(std::move(id)),
        messageTypes(std::move(types)) {}
  // Admitted before it was made (Subscribers::Admit).
  ~Connection() { server.subscribers.Leave(subscriberId); }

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
         std::chrono::duration_cast<std::chrono::milliseconds>(server.settings.writeDeadline).count());
    Cancel();
    error_code ignored;
    ws.next_layer().close(ignored);
  }

  Server& server;
  const ConnectedSubscriber counted;  // for the metrics, while the connection lives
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
  std::shared_ptr<Connection> previous;  // the connection this one replaced, until its poller has ended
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

asio::awaitable<void> pollAndWrite(Server& server, std::shared_ptr<Connection> conn);
asio::awaitable<void> finishConnection(std::shared_ptr<Connection> conn);

// The poller from where it left off (its subscriptions written), until it
// parks again or the connection ends.
asio::awaitable<void> resumePolling(std::shared_ptr<Connection> conn) {
  co_await pollAndWrite(conn->server, conn);
  if (!conn->parked) co_await finishConnection(std::move(conn));
}

// What wakes the parked poller of conn when an item is queued for it: a
// post to the connection's strand, which does nothing once the connection
// has gone or ended.
std::function<void()> itemWaker(const std::shared_ptr<Connection>& conn) {
  return [weak = std::weak_ptr<Connection>(conn)] {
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

void Connection::Cancel() {
  if (cancelled) return;
  cancelled = true;
  if (!parked) {
    if (!writing) pause.cancel();  // while writing, it holds the write's deadline
    return;
  }
  parked = false;
  if (wakerTicket != 0) server.queue->ForgetWaker(subscriberId, std::exchange(wakerTicket, 0));
  asio::co_spawn(ws.get_executor(), finishConnection(shared_from_this()), asio::detached);
}

// A stored message as the subscriber receives it: its bytes, or the rows
// JSON of a packed one, read back a part at a time and sent as the fragments
// of one message (one frame when it fits one part). Returns the write's
// error; a packed message that cannot be read is logged and skipped.
asio::awaitable<error_code> writeStored(Connection& conn, const std::string& stored) {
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
asio::awaitable<error_code> writeFrame(std::shared_ptr<Connection> conn, const std::string& payload) {
  conn->writing = true;
  conn->pause.expires_after(conn->server.settings.writeDeadline);
  conn->pause.async_wait([conn](error_code ec) {
    if (!ec && conn->writing) conn->WriteTimedOut();
  });
  error_code ec = co_await writeStored(*conn, payload);
  conn->writing = false;
  conn->pause.cancel();
  co_return ec;
}

// Writes the subscriptions of conn; false (logged) when they could not be.
asio::awaitable<bool> subscribe(Server& server, std::shared_ptr<Connection> conn) {
  auto queue = server.queue;
  auto write = [queue, id = conn->subscriberId, types = conn->messageTypes] { return queue->Subscribe(id, types); };
  Status subscribed = co_await offload(server, std::move(write));
  if (!subscribed) {
    Logf(LogLevel::kWarning, "error susbcribing {} for messageTypes {}", conn->logId(), GoStringSliceLiteral(conn->messageTypes));
  }
  std::vector<std::string>().swap(conn->messageTypes);  // not needed again
  co_return subscribed.has_value();
}

// The poller's work once the subscriptions are written: takes the
// subscriber's messages one at a time and writes each as a text frame,
// pausing one server interval after every message (and after a failed take
// while items wait). The next message is taken only once the last one is
// written, so a stalled subscriber holds none beyond the one being written.
// Returns when the connection ends, or parked (conn->parked) when the
// sub-queue is empty.
asio::awaitable<void> pollAndWrite(Server& server, std::shared_ptr<Connection> conn) {
  auto queue = server.queue;
  while (!conn->cancelled) {
    // An empty sub-queue is recognised from memory: an idle subscriber reads
    // no disk. While it is empty nothing runs for the connection: the
    // queue's next addition for the subscriber resumes the poller (see
    // itemWaker), the connection's end closes it (Cancel).
    if (queue->HasPending(conn->subscriberId) == false) {
      std::uint64_t ticket = queue->WakeOnAddition(conn->subscriberId, itemWaker(conn));
      if (ticket == 0) continue;  // an item came meanwhile
      conn->parked = true;
      conn->wakerTicket = ticket;
      co_return;
    }
    auto take = [queue, id = conn->subscriberId] { return queue->DequeuePayload(id); };
    Result<std::string> payload = co_await offload(server, std::move(take));
    if (payload) {
      if (conn->cancelled) break;  // taken as the connection ended: given up
      error_code wec = co_await writeFrame(conn, *payload);
      if (wec) {
        // A deadline that closed the socket has said so already.
        if (!conn->cancelled && wec != beast::error::timeout) {
          Logf(LogLevel::kWarning, "error writing websocket message {}: {}", storedForLog(*payload), wec.message());
        }
        break;
      }
    } else if (payload.error().Is(ErrStaleMessage()) || queue->HasPending(conn->subscriberId) == false) {
      continue;  // the next item, or the wait for one, needs no pause
    }
    if (conn->cancelled) break;
    // The pacing: one take per server interval while items wait.
    conn->pause.expires_after(server.interval);
    co_await conn->pause.async_wait(kNoThrow);
  }
}

// Resumes the caller on its own strand once previous's poller has ended.
// previous is let go of on its own strand: the waiting caller holds no
// reference to it (it would hold one to the caller meanwhile).
asio::awaitable<void> pollerEnded(std::shared_ptr<Connection> previous) {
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
asio::awaitable<void> listenForMessages(Server& server, std::shared_ptr<Connection> conn) {
  if (auto previous = std::move(conn->previous)) co_await pollerEnded(std::move(previous));
  if (!conn->cancelled) {
    if (co_await subscribe(server, conn)) {
      conn->ws.text(true);
      co_await pollAndWrite(server, conn);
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
asio::awaitable<void> finishConnection(std::shared_ptr<Connection> conn) {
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

// The reader: watches for a close frame (Beast answers pings, sends its own
// and keeps the idle deadline meanwhile). Messages from the subscriber are
// read and ignored, so that a close frame sent after one still ends the
// connection. One read at a time, each completion starting the next: while
// no message is in progress a read takes a few bytes into the connection's
// own chunk, and a message's bytes are kept only while it is read.
void readFromSubscriber(std::shared_ptr<Connection> conn) {
  const std::size_t kept = conn->partialMessage.size();
  asio::mutable_buffer into = asio::buffer(conn->readChunk);
  if (kept > 0) {
    conn->partialMessage.resize(kept + kPartialGrowth);
    into = asio::buffer(conn->partialMessage.data() + kept, kPartialGrowth);
  }
  WebSocket& ws = conn->ws;
  ws.async_read_some(into, [conn = std::move(conn), kept](error_code ec, std::size_t n) mutable {
    std::string& partial = conn->partialMessage;
    if (kept > 0) partial.resize(kept + n);
    if (!ec) {
      if (conn->ws.is_message_done()) {
        std::string().swap(partial);
      } else if (kept == 0) {
        partial.assign(conn->readChunk.data(), n);
      }
      if (!conn->cancelled) readFromSubscriber(std::move(conn));
      return;
    }
    bool inMessage = !partial.empty() || ec == websocket::error::message_too_big;
    if (inMessage && ec != asio::error::operation_aborted) {
      Logf(LogLevel::kWarning, "error reading subscriber message: {}, error: {}", EscapeForLog(partial), ec.message());
    } else if (ec == beast::error::timeout) {
      Logf("subscriber {}: no answer to a ping, closing the connection", conn->logId());
    }
    conn->Cancel();
  });
}

asio::awaitable<void> reply(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                            http::status status, std::string_view body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer");
  res.keep_alive(false);
  res.body() = std::string(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, kNoThrow);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// A request the server turns down before the upgrade: its reply and, when
// set, its log line.
struct Refusal {
  http::status status;
  std::string body;
  std::string log;
};

std::string unknownTypesText(const std::vector<std::string>& unknown) {
  constexpr std::size_t kShown = 16;
  std::string text = "unknown messageTypes:";
  for (std::size_t i = 0; i < unknown.size() && i < kShown; ++i) {
    text += fmt::format("{}\"{}\"", i == 0 ? " " : ", ", EscapeForLog(unknown[i], 64));
  }
  if (unknown.size() > kShown) text += fmt::format(", ...({} more)", unknown.size() - kShown);
  return text;
}

// The checks of a request, in the order a subscriber meets them.
std::optional<Refusal> refusalOf(Server& server, const http::request<http::string_body>& req,
                                 const SubscriberRequest& wanted) {
  if (wanted.subscriberId.empty()) return Refusal{http::status::bad_request, "subscriberId not specified\n", ""};
  if (wanted.subscriberId.size() > kMaxSubscriberIdBytes) {
    return Refusal{http::status::bad_request, std::string(kIdTooLong),
                   fmt::format("websocket upgrade error: subscriberId of {} bytes", wanted.subscriberId.size())};
  }
  if (!websocket::is_upgrade(req)) {
    return Refusal{http::status::internal_server_error, std::string(kConnectionFailed),
                   "websocket upgrade error: the client is not using the websocket protocol"};
  }
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (!OriginAllowed(origin, req[http::field::host], server.allowedOrigins)) {
    return Refusal{http::status::forbidden, std::string(kConnectionFailed),
                   "websocket upgrade error: request origin not allowed"};
  }
  if (auto tokens = server.tokens()) {
    std::optional<std::string_view> token = wanted.token;
    if (auto it = req.find(http::field::authorization); it != req.end()) token = BearerToken(it->value());
    if (!token || !tokens->Accepts(wanted.subscriberId, *token)) {
      return Refusal{http::status::unauthorized, std::string(kTokenRefused),
                     fmt::format("websocket upgrade error: subscriber {}: token missing or wrong",
                                 EscapeForLog(wanted.subscriberId))};
    }
  }
  if (auto unknown = UnknownMessageTypes(wanted.messageTypes, server.messageTypes); !unknown.empty()) {
    std::string text = unknownTypesText(unknown);
    return Refusal{http::status::bad_request, text + "\n",
                   fmt::format("websocket upgrade error: subscriber {}: {}", EscapeForLog(wanted.subscriberId), text)};
  }
  return std::nullopt;
}

// Counts the subscriber in, or refuses it (503): beyond the most connections
// at once, or a new id beyond the most ids the queue keeps. Nothing is
// written either way (the subscriptions are written once the upgrade is
// done).
std::optional<Refusal> admit(Server& server, const std::string& id) {
  if (!server.subscribers.Admit(id)) {
    return Refusal{http::status::service_unavailable, std::string(kTooManySubscribers),
                   fmt::format("websocket upgrade error: {} subscribers connected already", server.subscribers.count())};
  }
  if (!server.queue->AdmitSubscriberId(id)) {
    server.subscribers.Leave(id);
    const std::uint64_t max = server.settings.maxSubscriptions;
    return Refusal{http::status::service_unavailable, fmt::format(fmt::runtime(kTooManySubscriberIds), max),
                   fmt::format("websocket upgrade error: subscriber {}: a new subscriberId, and {} are kept already "
                               "(--maxsubscriptions)",
                               EscapeForLog(id), server.queue->KnownSubscriberIds())};
  }
  return std::nullopt;
}

// The upgrade, once the request has passed its checks and the subscriber
// was admitted; then the connection's life.
// The connection's poller and reader run on their own: the request's memory
// is not kept for the connection's life.
asio::awaitable<void> serveSubscriber(Server& server, tcp::socket socket, SocketSlot slot,
                                      const http::request<http::string_body>& req, SubscriberRequest wanted) {
  auto conn = std::make_shared<Connection>(server, std::move(socket), std::move(slot), std::move(wanted.subscriberId),
                                           std::move(wanted.messageTypes));
  conn->ws.read_message_max(kMaxSubscriberMessage);
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = server.settings.requestDeadline;
  timeouts.idle_timeout = 2 * server.settings.pingInterval;  // a ping at half of it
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
  auto [aec] = co_await conn->ws.async_accept(req, kNoThrow);
  if (aec) {
    Logf(LogLevel::kWarning, "websocket upgrade error: {}", aec.message());
    co_return;
  }
  conn->previous = server.subscribers.Register(conn->subscriberId, conn);
  if (conn->previous) {
    auto ex = conn->previous->ws.get_executor();
    asio::post(ex, [previous = conn->previous] { previous->Replace(); });
  }
  auto ex = conn->ws.get_executor();
  asio::co_spawn(ex, listenForMessages(server, conn), asio::detached);
  readFromSubscriber(conn);
}

// One request, from its first byte to the end of its connection.
asio::awaitable<void> serveRequest(Server& server, tcp::socket socket, SocketSlot slot) {  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(kMaxRequestBody);
  stream.expires_after(server.settings.requestDeadline);
  auto [rec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (rec) co_return;  // a silent or slow peer meets the deadline here
  http::request<http::string_body> req = parser.release();

  SubscriberRequest wanted = ParseSubscriberRequest(req.target());
  std::optional<Refusal> refusal = refusalOf(server, req, wanted);
  if (!refusal) refusal = admit(server, wanted.subscriberId);
  if (refusal) {
    if (!refusal->log.empty()) LogLine(refusal->log);
    stream.expires_after(server.settings.requestDeadline);
    co_await reply(stream, req, refusal->status, refusal->body);
    co_return;
  }
  // The WebSocket stream keeps its own deadlines on the bare socket; the
  // request's stream (and its timers) is done with.
  co_await serveSubscriber(server, stream.release_socket(), std::move(slot), req, std::move(wanted));
}

// Whether the listener may take another socket; logs once each time the
// answer changes to no.
bool roomForSocket(Server& server, bool& wasFull) {
  bool full = server.openSockets.load() >= server.socketBudget;
  if (full && !wasFull) {
    Logf(LogLevel::kWarning, "subscriber sockets at their limit of {} (open-files limit): new connections wait", server.socketBudget);
  }
  wasFull = full;
  return !full;
}

asio::awaitable<void> acceptLoop(Server& server, tcp::acceptor& acceptor) {
  asio::steady_timer backoff(acceptor.get_executor());
  bool full = false;
  bool failing = false;
  while (acceptor.is_open()) {
    if (!roomForSocket(server, full)) {
      // Further connections wait in the listen backlog until a socket closes.
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(server.ioc), kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors (the process's or the system's) or a connection
      // reset before it was taken: try again shortly rather than give up.
      if (!failing) Logf(LogLevel::kWarning, "error accepting a connection: {}; trying again", ec.message());
      failing = true;
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    failing = false;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (server.settings.sendBufferBytes > 0) {
      socket.set_option(asio::socket_base::send_buffer_size(server.settings.sendBufferBytes), ignored);
    }
    SocketSlot slot(server.openSockets);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveRequest(server, std::move(socket), std::move(slot)), asio::detached);
  }
}

// Re-reads the tokens file at every SIGHUP; a file that cannot be read
// leaves the tokens in force. Without a tokens file a SIGHUP is only logged:
// it must not end the process either way.
asio::awaitable<void> reloadTokensOnHangUp(Server& server, asio::signal_set& hangUp) {
  const std::string path = server.settings.tokensFile;
  while (true) {
    auto [ec, signal] = co_await hangUp.async_wait(kNoThrow);
    if (ec) co_return;
    if (path.empty()) {
      LogLine("received SIGHUP: no subscriber tokens file, nothing to reload");
      continue;
    }
    auto load = [path] { return SubscriberTokens::Load(path); };
    Result<SubscriberTokens> loaded = co_await offload(server, std::move(load));
    if (!loaded) {
      Logf(LogLevel::kWarning, "error re-reading subscriber tokens: {}; the tokens in force are kept", loaded.error());
      continue;
    }
    Logf("subscriber tokens re-read from {}: {} subscribers", path, loaded->size());
    server.setTokens(std::make_shared<const SubscriberTokens>(std::move(*loaded)));
  }
}

// Binds to address at port. "0.0.0.0" is every interface: IPv6 with IPv4
// mapped when the system has it, IPv4 alone otherwise.
error_code listen(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
  error_code ec;
  const bool any = address == "0.0.0.0";
  const asio::ip::address given = any ? asio::ip::address() : asio::ip::make_address(address, ec);
  if (ec) return ec;
  for (bool v6 : {true, false}) {
    if (!any && v6 != given.is_v6()) continue;
    ec.clear();
    if (acceptor.is_open()) acceptor.close(ec);
    tcp::endpoint endpoint(!any ? tcp::endpoint(given, port)
                           : v6 ? tcp::endpoint(asio::ip::address_v6::any(), port)
                                : tcp::endpoint(asio::ip::address_v4::any(), port));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    if (v6 && any) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec == asio::error::address_in_use) return ec;
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return ec;
  }
  return ec;
}

// Raises the open-files limit and logs what it did; a failure costs nothing
// but the raise.
void raiseOpenFilesLimit() {
  Result<OpenFilesLimit> limit = RaiseOpenFilesLimit();
  if (!limit) {
    Logf(LogLevel::kWarning, "error raising the open-files limit: {}", limit.error());
  } else if (limit->now != limit->before) {
    Logf("open-files limit raised from {} to {}", limit->before, limit->now);
  }
}

}  // namespace

Status MessageServer::Start(std::stop_token stop, std::uint64_t port, std::string queueName,
                            const std::vector<std::string>& messageTypes, std::chrono::nanoseconds serverInterval,
                            std::vector<QueueOption> options, const std::string& address) {
  struct EndMark {
    MessageServer* self;
    ~EndMark() { self->markEnded(); }
  } endMark{this};

  raiseOpenFilesLimit();
  auto server = std::make_unique<Server>(settings_, subscribers_);
  if (!settings_.tokensFile.empty()) {
    auto tokens = SubscriberTokens::Load(settings_.tokensFile);
    if (!tokens) return std::unexpected(tokens.error());
    server->setTokens(std::make_shared<const SubscriberTokens>(std::move(*tokens)));
  }

  // An option of the caller's comes after the server's own, and wins.
  options.insert(options.begin(), MaxSubscriberIdsQueueOption(settings_.maxSubscriptions));
  auto made = NewQueue(stop, std::move(queueName), messageTypes, std::move(options));
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<Queue> queue = *made;
  if (auto s = queue->Open(); !s) return s;
  struct CloseQueue {
    std::shared_ptr<Queue> queue;
    ~CloseQueue() { (void)queue->Close(); }  // nobody to report to on the way out
  } closeQueue{queue};

  server->queue = queue;
  server->messageTypes = messageTypes;
  server->interval = serverInterval < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                                                       : serverInterval;
  // Counted once the queue's stores are open: what they hold now stays
  // theirs, and the reserve covers the files they open later.
  std::uint64_t openFiles = OpenFilesSoftLimit();
  server->socketBudget = SocketBudget(openFiles, OpenDescriptors(), settings_.reservedDescriptors);
  if (server->socketBudget < settings_.maxSubscribers) {
    Logf("at most {} subscriber sockets at once under the open-files limit of {}", server->socketBudget, openFiles);
  }
  publishQueue(queue);

  Logf("Opening MessageServer on {}:{}", address, port);
  if (port > 65535) return Failf("listen tcp :{}: invalid port", port);
  tcp::acceptor& acceptor = server->acceptor.emplace(server->ioc);
  if (error_code ec = listen(acceptor, address, static_cast<std::uint16_t>(port)); ec) {
    return Failf("listen tcp {}:{}: {}", address == "0.0.0.0" ? "" : address, port, ec.message());
  }
  publishPort(acceptor.local_endpoint().port());

  asio::co_spawn(server->ioc, acceptLoop(*server, acceptor), asio::detached);
  asio::signal_set& hangUp = server->hangUp.emplace(server->ioc, SIGHUP);
  asio::co_spawn(server->ioc, reloadTokensOnHangUp(*server, hangUp), asio::detached);
  {
    // Cancellation stops the listener and the server; open connections are
    // not waited for (they are dropped with the io_context).
    std::stop_callback onStop(stop, [&] {
      asio::post(server->ioc, [&] {
        error_code ignored;
        acceptor.close(ignored);
        if (server->hangUp) server->hangUp->cancel(ignored);
        server->ioc.stop();
      });
    });
    std::vector<std::thread> threads;
    for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([&] { server->ioc.run(); });
    server->ioc.run();
    for (auto& t : threads) t.join();
  }
  // LevelDB work in flight finishes before the queue is closed; its results
  // are dropped with the io_context.
  server->storeThreads.join();
  server.reset();
  return Ok();
}

void MessageServer::publishQueue(std::shared_ptr<Queue> queue) {
  std::lock_guard lock(mu_);
  queue_ = std::move(queue);
  cv_.notify_all();
}

void MessageServer::publishPort(std::uint16_t port) {
  std::lock_guard lock(mu_);
  port_ = port;
  cv_.notify_all();
}

void MessageServer::markEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::shared_ptr<Queue> MessageServer::WaitForQueue(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return queue_ != nullptr || ended_; });
  return stop.stop_requested() && !queue_ ? nullptr : queue_;
}

std::uint16_t MessageServer::WaitForPort(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return port_ != 0 || ended_; });
  return port_;
}

}  // namespace voltarine::distribution
