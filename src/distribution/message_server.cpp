// The listener and the per-connection coroutines of the message server. The
// only file of the subsystem that includes Asio and Beast.
#include "distribution/message_server.h"

#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "distribution/subscriber_request.h"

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

// Shared by the listener and every connection; outlives them all.
struct Server {
  std::shared_ptr<Queue> queue;
  std::chrono::nanoseconds interval;
  asio::io_context ioc{kIoThreads};
  asio::thread_pool storeThreads{kStoreThreads};
  std::optional<tcp::acceptor> acceptor;  // destroyed before the io_context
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

using HandOver = asio::experimental::channel<void(error_code, std::string)>;

// One subscriber connection. Its coroutines all run on the connection's
// strand (the socket's executor), so its members need no lock.
struct Connection {
  Connection(tcp::socket socket, std::string id, std::vector<std::string> types)
      : ws(std::move(socket)), handOver(ws.get_executor(), 0), pause(ws.get_executor()),
        subscriberId(std::move(id)), messageTypes(std::move(types)) {}

  // Ends the connection's work: the writer leaves its loop, a waiting
  // hand-over is given up, the poller stops at once.
  void Cancel() {
    if (cancelled) return;
    cancelled = true;
    handOver.close();
    pause.cancel();
  }

  websocket::stream<tcp::socket> ws;
  HandOver handOver;
  asio::steady_timer pause;
  const std::string subscriberId;
  const std::vector<std::string> messageTypes;
  bool cancelled = false;
};

// The poller: subscribes, then takes the subscriber's messages one at a time
// and hands each to the writer, pausing one server interval after every poll
// that did not meet a stale item.
asio::awaitable<void> listenForMessages(Server& server, std::shared_ptr<Connection> conn) {
  auto queue = server.queue;
  auto subscribe = [queue, id = conn->subscriberId, types = conn->messageTypes] {
    return queue->Subscribe(id, types);
  };
  Status subscribed = co_await offload(server, std::move(subscribe));
  if (!subscribed) {
    Logf("error susbcribing {} for messageTypes {}", conn->subscriberId, GoStringSliceLiteral(conn->messageTypes));
    co_return;  // this connection delivers nothing; it stays open until the subscriber leaves
  }
  while (!conn->cancelled) {
    bool stale = false;
    // An empty sub-queue is recognised from memory: an idle poll reads no disk.
    if (queue->HasPending(conn->subscriberId) != false) {
      auto take = [queue, id = conn->subscriberId] { return queue->DequeuePayload(id); };
      Result<std::string> payload = co_await offload(server, std::move(take));
      if (payload) {
        // Waits until the writer takes it; given up when the connection ends.
        co_await conn->handOver.async_send(error_code{}, std::move(*payload), kNoThrow);
      } else {
        stale = payload.error().Is(ErrStaleMessage());
      }
    }
    if (stale || conn->cancelled) continue;
    conn->pause.expires_after(server.interval);
    co_await conn->pause.async_wait(kNoThrow);
  }
}

// The reader: watches for a close frame (Beast answers pings meanwhile).
// Messages from the subscriber are read and ignored, so that a close frame
// sent after one still ends the connection.
asio::awaitable<void> readFromSubscriber(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  while (!conn->cancelled) {
    auto [ec, n] = co_await conn->ws.async_read(buffer, kNoThrow);
    if (!ec) {
      buffer.consume(buffer.size());
      continue;
    }
    bool partial = buffer.size() > 0 || ec == websocket::error::message_too_big;
    if (partial && ec != asio::error::operation_aborted) {
      Logf("error reading subscriber message: {}, error: {}", beast::buffers_to_string(buffer.data()),
           ec.message());
    }
    conn->Cancel();
    co_return;
  }
}

// The writer loop: one text frame per payload until the connection ends.
asio::awaitable<void> writeToSubscriber(std::shared_ptr<Connection> conn) {
  conn->ws.text(true);
  while (!conn->cancelled) {
    auto [ec, payload] = co_await conn->handOver.async_receive(kNoThrow);
    if (ec) break;
    auto [wec, n] = co_await conn->ws.async_write(asio::buffer(payload), kNoThrow);
    if (wec) {
      Logf("error writing websocket message {}: {}", payload, wec.message());
      break;
    }
  }
  conn->Cancel();
  // No close frame of ours: the network connection is simply closed.
  error_code ignored;
  conn->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  conn->ws.next_layer().close(ignored);
}

asio::awaitable<void> reply(tcp::socket& socket, const http::request<http::string_body>& req,
                            http::status status, std::string_view body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = std::string(body);
  res.prepare_payload();
  co_await http::async_write(socket, res, kNoThrow);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// One request, from its first byte to the end of its connection.
asio::awaitable<void> serveRequest(Server& server, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(kMaxRequestBody);
  auto [rec, n] = co_await http::async_read(socket, buffer, parser, kNoThrow);
  if (rec) co_return;
  http::request<http::string_body> req = parser.release();

  SubscriberRequest wanted = ParseSubscriberRequest(req.target());
  if (wanted.subscriberId.empty()) {
    co_await reply(socket, req, http::status::bad_request, "subscriberId not specified\n");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    Logf("websocket upgrade error: {}", "the client is not using the websocket protocol");
    co_await reply(socket, req, http::status::internal_server_error, kConnectionFailed);
    co_return;
  }
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (!OriginAllowed(origin, req[http::field::host])) {
    Logf("websocket upgrade error: {}", "request origin not allowed");
    co_await reply(socket, req, http::status::forbidden, kConnectionFailed);
    co_return;
  }

  auto conn = std::make_shared<Connection>(std::move(socket), std::move(wanted.subscriberId),
                                           std::move(wanted.messageTypes));
  conn->ws.read_message_max(kMaxSubscriberMessage);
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
    Logf("websocket upgrade error: {}", aec.message());
    co_return;
  }
  auto ex = conn->ws.get_executor();
  asio::co_spawn(ex, listenForMessages(server, conn), asio::detached);
  asio::co_spawn(ex, readFromSubscriber(conn), asio::detached);
  const ConnectedSubscriber counted = server.queue->CountConnectedSubscriber();  // until the writer ends
  co_await writeToSubscriber(conn);
}

asio::awaitable<void> acceptLoop(Server& server, tcp::acceptor& acceptor) {
  asio::steady_timer backoff(acceptor.get_executor());
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(server.ioc), kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: try
      // again shortly rather than give up serving.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(socket.get_executor(), serveRequest(server, std::move(socket)), asio::detached);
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

}  // namespace

Status MessageServer::Start(std::stop_token stop, std::uint64_t port, std::string queueName,
                            const std::vector<std::string>& messageTypes, std::chrono::nanoseconds serverInterval,
                            std::vector<QueueOption> options, const std::string& address) {
  struct EndMark {
    MessageServer* self;
    ~EndMark() { self->markEnded(); }
  } endMark{this};

  auto made = NewQueue(stop, std::move(queueName), messageTypes, std::move(options));
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<Queue> queue = *made;
  if (auto s = queue->Open(); !s) return s;
  struct CloseQueue {
    std::shared_ptr<Queue> queue;
    ~CloseQueue() { (void)queue->Close(); }  // nobody to report to on the way out
  } closeQueue{queue};

  auto server = std::make_unique<Server>();
  server->queue = queue;
  server->interval = serverInterval < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                                                       : serverInterval;
  publishQueue(queue);

  Logf("Opening MessageServer on {}:{}", address, port);
  if (port > 65535) return Failf("listen tcp :{}: invalid port", port);
  tcp::acceptor& acceptor = server->acceptor.emplace(server->ioc);
  if (error_code ec = listen(acceptor, address, static_cast<std::uint16_t>(port)); ec) {
    return Failf("listen tcp {}:{}: {}", address == "0.0.0.0" ? "" : address, port, ec.message());
  }
  publishPort(acceptor.local_endpoint().port());

  asio::co_spawn(server->ioc, acceptLoop(*server, acceptor), asio::detached);
  {
    // Cancellation stops the listener and the server; open connections are
    // not waited for (they are dropped with the io_context).
    std::stop_callback onStop(stop, [&] {
      asio::post(server->ioc, [&] {
        error_code ignored;
        acceptor.close(ignored);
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
