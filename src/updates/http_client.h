// The HTTP client of the update check: two GET requests on libcurl.
//
// HttpGet is the latest-version query: redirects followed (at most 10),
// connect limit 10 s, whole request 60 s, reply body kept up to a bound.
// HttpDownload is the release download: redirects followed by our own rule
// (at most 10): the redirected request carries the target's path exactly as
// decoded from the location, not escaped again, and the location's query as
// it stands. Decoded bytes that cannot stand in a request line (controls,
// space, '#') make the redirect an error; bytes above 0x7F are sent escaped
// by libcurl, as a request line is ASCII. Its time limits are the connect limit and a low-speed limit
// (below 100 bytes/s for 60 s), never a total one, so a large file on a slow
// line is not cut off. Only the body of the final 200 reply reaches the sink.
//
// Only http and https; TLS peers are checked against OpenSSL's default trust
// (which honours SSL_CERT_FILE / SSL_CERT_DIR). Transport errors read
// "Get \"<url>\": <reason>". Any thread; each call has its own handles.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace voltarine::updates {

struct HttpReply {
  long status = 0;
  std::string body;
};

[[nodiscard]] Result<HttpReply> HttpGet(const std::string& url, std::size_t maxBody);

// Streams the body of a 200 reply into sink; an error from sink ends the
// transfer and is returned unchanged. The result is the final status.
using HttpSink = std::function<Status(std::string_view)>;
[[nodiscard]] Result<long> HttpDownload(const std::string& url, const HttpSink& sink);

// The path of a redirect location with its %XX escapes decoded; an error when
// an escape is malformed or the decoded path holds bytes that cannot be sent
// in a request line (controls, space, '#').
[[nodiscard]] Result<std::string> DecodeRedirectPath(std::string_view escapedPath);

}  // namespace voltarine::updates
