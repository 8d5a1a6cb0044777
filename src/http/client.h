// The program's one HTTP client, on libcurl: the IRIS token, the update check
// and download, and the IRIS Archive's listings and downloads all go through
// it, so trust, time limits, redirects, bounds and the hiding of secrets are
// decided here once.
//
// Trust: TLS peers are checked against OpenSSL's default trust (the system
// store, or the file SSL_CERT_FILE names, or SSL_CERT_DIR). A proxy named by
// https_proxy / http_proxy (and no_proxy) is used as libcurl reads them.
//
// Redirects are followed by this client, never by libcurl, at most
// Request::maxRedirects times (0: a redirect is the final reply). A redirect
// may go to an https location; to a plain http one only when the request
// itself was plain http (a loopback service), so a request made over TLS never
// leaves it. Any other scheme is refused. Redirect bodies are dropped.
//
// Bounds: a body longer than Request::maxBody is an error of kind kTooLarge,
// found as soon as the Content-Length says so or the bytes pass the bound;
// the body is never held whole. A streamed body's bytes go to the caller's
// sink; the body of a reply that is not 2xx is kept in Response::body up to
// kMaxErrorBody (the rest is dropped) so the caller can read an error document.
//
// Replies: every HTTP reply, whatever its status, is a Response; the caller
// decides what a status means (StatusError gives the usual reading). Failures
// to get a reply are errors:
// - kLostConnection: the peer could not be reached, TLS failed, a time limit
//   passed, or the connection ended before the whole body (shorter than its
//   Content-Length): worth trying again;
// - kTooLarge: the body passes maxBody;
// - kUnspecified: a redirect refused (scheme, a path that cannot be sent, too
//   many), a 206 for another range than asked, a bad URL;
// - a sink's own error, returned unchanged.
// Error texts read `<Method> "<url>": <reason>` (Method as "Get", "Post"),
// the URL being the one asked when it failed, and hold none of the request's
// secrets in any form core/redact.h knows.
//
// Threads: a Session is used by one thread at a time and keeps its
// connections open between requests; the free functions use a Session of
// their own each call. Any number of Sessions may run at once on different
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace voltarine::http {

// How a redirect's path is sent on.
enum class RedirectPath {
  kAsSent,   // as the location has it (escapes kept)
  kDecoded,  // %XX escapes decoded (DecodeRedirectPath); the query as it stands
};

// A transfer slower than bytesPerSecond for this long ends (kLostConnection).
struct StallLimit {
  long bytesPerSecond = 100;
  std::chrono::seconds time{60};
};

struct Request {
  std::string url{};
  std::string method = "GET";  // GET or POST
  std::string body{};          // a POST's body
  std::vector<std::pair<std::string, std::string>> headers{};  // beside the ones the client sets
  std::optional<std::uint64_t> rangeFrom{};  // sends "Range: bytes=<n>-" (see Stream)
  std::chrono::milliseconds connectTimeout{10'000};
  std::optional<std::chrono::milliseconds> totalTimeout{60'000};  // none: no limit on the whole request
  std::optional<StallLimit> stall{};
  int maxRedirects = 0;
  RedirectPath redirectPath = RedirectPath::kAsSent;
  std::uint64_t maxBody = 1 << 20;
  std::vector<std::string> secrets{};  // redacted from every error text
};

// The most of a non-2xx reply's body Stream keeps.
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct Response {
  long status = 0;
  std::string body;  // Fetch: the body; Stream: a non-2xx reply's body, cut at kMaxErrorBody
  std::optional<std::uint64_t> contentLength;   // as the reply stated it
  std::optional<std::chrono::seconds> retryAfter;  // a Retry-After in seconds (or an HTTP date)
  std::string url;  // where the reply came from, after redirects
};

// Receives a 2xx body's bytes in order; an error ends the transfer and is
// returned unchanged.
using Sink = std::function<Status(std::string_view)>;

class Session {
 public:
  [[nodiscard]] static Result<Session> Open();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // The reply with its body held (up to maxBody).
  [[nodiscard]] Result<Response> Fetch(const Request& request);

  // The reply with a 2xx body given to sink as it arrives. With rangeFrom the
  // sink gets the body from that offset on: from a 206 as sent (its
  // Content-Range must start there), from a 200 (the range ignored) after
  // the first rangeFrom bytes are skipped. maxBody bounds the bytes given.
  [[nodiscard]] Result<Response> Stream(const Request& request, const Sink& sink);

 private:
  struct Handle;
  explicit Session(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

[[nodiscard]] Result<Response> Fetch(const Request& request);
[[nodiscard]] Result<Response> Stream(const Request& request, const Sink& sink);

// The usual reading of a reply's status for a caller that wants a 2xx: none
// for a 2xx; kLostConnection for a 5xx, 408 or 429 (the server may answer
// later); kNotFound for a 404; kUnspecified for other statuses. The text is
// "HTTP status <n>".
[[nodiscard]] Status StatusError(const Response& response);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex): a value for a
// URL's query or a form body.
std::string PercentEncoded(std::string_view text);

// The path of a redirect location with its %XX escapes decoded; an error when
// an escape is malformed or the decoded path holds bytes that cannot be sent
// in a request line (controls, space, '#').
[[nodiscard]] Result<std::string> DecodeRedirectPath(std::string_view escapedPath);

}  // namespace voltarine::http
