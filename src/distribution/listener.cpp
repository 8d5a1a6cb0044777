// The message server's listener: accepting sockets, reading each one's
// request, refusing or handing it over. One of the server's Asio files.
#include "distribution/listener.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/log.h"

namespace voltarine::distribution {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Bounds on the request a peer may send.
constexpr std::size_t kMaxRequestHeader = 16 * 1024;
constexpr std::size_t kMaxRequestBody = 16 * 1024;
// How long the listener waits before it tries again when it may not, or
// cannot, take a connection.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

using Request = http::request<http::string_body>;

// The request of a new connection, read whole within the request deadline;
// nullopt when it did not come (a silent or slow peer meets the deadline
// here), was too large or could not be read.
asio::awaitable<std::optional<Request>> readRequest(beast::tcp_stream& stream, std::chrono::nanoseconds deadline) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(kMaxRequestBody);
  stream.expires_after(deadline);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (ec) co_return std::nullopt;
  co_return parser.release();
}

// What admission reads of req; views into req.
UpgradeRequest upgradeRequestOf(const Request& req) {
  UpgradeRequest request;
  request.isWebSocketUpgrade = beast::websocket::is_upgrade(req);
  request.host = req[http::field::host];
  if (auto it = req.find(http::field::origin); it != req.end()) request.origin = it->value();
  if (auto it = req.find(http::field::authorization); it != req.end()) request.authorization = it->value();
  return request;
}

// Writes the refusal's reply (within the request deadline) and ends the
// connection.
asio::awaitable<void> refuse(beast::tcp_stream& stream, const Request& req, const Refusal& refusal,
                             std::chrono::nanoseconds deadline) {
  if (!refusal.log.empty()) LogLine(refusal.log);
  const auto status = static_cast<http::status>(static_cast<unsigned>(refusal.status));
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer");
  res.keep_alive(false);
  res.body() = refusal.body;
  res.prepare_payload();
  stream.expires_after(deadline);
  co_await http::async_write(stream, res, kNoThrow);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// One connection's request: refused, or handed over as a subscriber.
asio::awaitable<void> serveRequest(SubscriberService& service, tcp::socket socket, SocketSlot slot) {
  const std::chrono::nanoseconds deadline = service.settings.requestDeadline;
  beast::tcp_stream stream(std::move(socket));
  std::optional<Request> req = co_await readRequest(stream, deadline);
  if (!req) co_return;
  SubscriberRequest wanted = ParseSubscriberRequest(req->target());
  if (std::optional<Refusal> refusal = service.admission.Admit(upgradeRequestOf(*req), wanted)) {
    co_await refuse(stream, *req, *refusal, deadline);
    co_return;
  }
  // The WebSocket stream keeps its own deadlines on the bare socket; the
  // request's stream (and its timers) is done with.
  co_await ServeSubscriber(service, stream.release_socket(), std::move(slot), *req, std::move(wanted));
}

// Whether the listener may take another socket; logs once each time the
// answer changes to no.
bool roomForSocket(const Admission& admission, bool& wasFull) {
  const bool full = admission.SocketsAtLimit();
  if (full && !wasFull) {
    Logf(LogLevel::kWarning, "subscriber sockets at their limit of {} (open-files limit): new connections wait",
         admission.socketBudget());
  }
  wasFull = full;
  return !full;
}

// The options of every subscriber socket: no delay, and a small send buffer
// (what a stalled subscriber can hold).
void setSocketOptions(tcp::socket& socket, int sendBufferBytes) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (sendBufferBytes > 0) socket.set_option(asio::socket_base::send_buffer_size(sendBufferBytes), ignored);
}

}  // namespace

asio::awaitable<void> AcceptSubscribers(tcp::acceptor& acceptor, SubscriberService& service) {
  asio::steady_timer backoff(acceptor.get_executor());
  bool full = false;
  bool failing = false;
  while (acceptor.is_open()) {
    if (!roomForSocket(service.admission, full)) {
      // Further connections wait in the listen backlog until a socket closes.
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kNoThrow);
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
    tcp::socket socket(std::move(accepted));  // on its strand still
    setSocketOptions(socket, service.settings.sendBufferBytes);
    SocketSlot slot = service.admission.TakeSocket();
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveRequest(service, std::move(socket), std::move(slot)), asio::detached);
  }
}

error_code Listen(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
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

}  // namespace voltarine::distribution
