// The health and metrics HTTP server; see metrics_http.h. Kept apart from the
// message server: it serves plain HTTP to a scraper, not WebSocket to
// subscribers, on one thread of its own.
#include "distribution/metrics_http.h"

#include <chrono>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "core/metrics.h"

namespace voltarine::distribution {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kRequestDeadline{10};
constexpr std::size_t kMaxRequestHeader = 8 * 1024;
constexpr std::size_t kMaxRequestBody = 1024;
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct Answer {
  http::status status;
  std::string_view contentType;
  std::string body;
};

// The answer to one request, from its method and path.
Answer Route(const MetricsEndpoints& endpoints, http::verb method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const bool known = path == "/healthz" || path == "/metrics";
  if (!known) return {http::status::not_found, kTextType, "not found\n"};
  if (method != http::verb::get && method != http::verb::head) {
    return {http::status::method_not_allowed, kTextType, "method not allowed\n"};
  }
  if (path == "/metrics") return {http::status::ok, metrics::kContentType, endpoints.metrics()};
  HealthReport health = endpoints.health();
  if (health.healthy) return {http::status::ok, kTextType, "ok\n"};
  return {http::status::service_unavailable, kTextType, health.reason + "\n"};
}

// One connection: requests answered in turn until the peer closes, a request
// is refused or the deadline passes.
asio::awaitable<void> serveConnection(const MetricsEndpoints& endpoints, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(kMaxRequestBody);
    stream.expires_after(kRequestDeadline);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (rec) break;  // closed, timed out or refused: nothing to answer
    const http::request<http::string_body>& req = parser.get();
    Answer answer = Route(endpoints, req.method(), req.target());
    http::response<http::string_body> res{answer.status, req.version()};
    res.set(http::field::content_type, answer.contentType);
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays that of the body
    http::response_serializer<http::string_body> serializer(res);
    if (req.method() == http::verb::head) serializer.split(true);
    auto [wec, written] = req.method() == http::verb::head
                              ? co_await http::async_write_header(stream, serializer, kNoThrow)
                              : co_await http::async_write(stream, serializer, kNoThrow);
    if (wec || !res.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> acceptLoop(const MetricsEndpoints& endpoints, tcp::acceptor& acceptor) {
  asio::steady_timer backoff(acceptor.get_executor());
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serveConnection(endpoints, std::move(socket)), asio::detached);
  }
}

// Binds to address at port. "0.0.0.0" is every interface: IPv6 with IPv4
// mapped when the system has it, IPv4 alone otherwise (as the message
// server's listener does).
error_code listen(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
  error_code ec;
  const bool any = address == "0.0.0.0";
  const asio::ip::address given = any ? asio::ip::address() : asio::ip::make_address(address, ec);
  if (ec) return ec;
  std::vector<tcp::endpoint> candidates;
  if (any) {
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else {
    candidates = {tcp::endpoint(given, port)};
  }
  for (const tcp::endpoint& endpoint : candidates) {
    ec.clear();
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    if (any && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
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

Status ServeMetricsHttp(std::stop_token stop, const std::string& address, std::uint64_t port,
                        MetricsEndpoints endpoints, std::function<void(std::uint16_t)> onListening) {
  Logf("Opening metrics server on {}:{}", address, port);
  if (port > 65535) return Failf("listen tcp :{}: invalid port", port);
  asio::io_context ioc{1};
  tcp::acceptor acceptor(ioc);
  if (error_code ec = listen(acceptor, address, static_cast<std::uint16_t>(port)); ec) {
    return Failf("listen tcp {}:{}: {}", address == "0.0.0.0" ? "" : address, port, ec.message());
  }
  if (onListening) onListening(acceptor.local_endpoint().port());
  asio::co_spawn(ioc, acceptLoop(endpoints, acceptor), asio::detached);
  std::stop_callback onStop(stop, [&] {
    asio::post(ioc, [&] {
      error_code ignored;
      acceptor.close(ignored);
      ioc.stop();
    });
  });
  ioc.run();
  return Ok();
}

}  // namespace voltarine::distribution
