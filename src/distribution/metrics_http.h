// The health and metrics endpoint: a small HTTP/1.1 server beside the
// message server, on its own port, for a service manager's health check and
// a Prometheus scrape.
//
//   GET /healthz  200 "ok\n" while health() says healthy, else 503 with the
//                 reason and a line feed (text/plain)
//   GET /metrics  200 with metrics(), as Prometheus's text exposition format
//                 (Content-Type "text/plain; version=0.0.4; charset=utf-8")
//   HEAD on both  the same status and headers, no body
//   other methods on these paths: 405; any other path: 404.
// A query string is ignored. Connections may be kept alive; each request
// must arrive within 10 seconds of the last, its header within 8 KiB, with
// no body beyond 1 KiB; otherwise the connection is closed.
//
// Threads: ServeMetricsHttp blocks on the caller's thread, which serves
// every connection (one coroutine each), until stop fires; health() and
// metrics() run on that thread and must not block for long. It returns
// success at stop, or the listener's failure ("listen tcp ADDR:PORT: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/result.h"

namespace voltarine::distribution {

struct HealthReport {
  bool healthy = false;
  std::string reason;  // why not, when not healthy
};

struct MetricsEndpoints {
  std::function<HealthReport()> health;
  std::function<std::string()> metrics;
};

// Listens on address ("0.0.0.0": every interface, IPv6 included where the
// system has it) and port (0: one the system chooses; onListening, when
// given, is told the port once bound) and serves until stop fires.
[[nodiscard]] Status ServeMetricsHttp(std::stop_token stop, const std::string& address, std::uint64_t port,
                                      MetricsEndpoints endpoints,
                                      std::function<void(std::uint16_t)> onListening = {});

}  // namespace voltarine::distribution
