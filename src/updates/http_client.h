// The update check's two requests, on the program's HTTP client (http/).
//
// HttpGet is the latest-version query: redirects followed (at most 10),
// connect limit 10 s, whole request 60 s, reply body kept up to a bound.
// HttpDownload is the release download: redirects followed (at most 10), the
// redirected request carrying the target's path exactly as decoded from the
// location, not escaped again, and the location's query as it stands
// (http::DecodeRedirectPath). Its time limits are the connect limit and a
// low-speed limit (below 100 bytes/s for 60 s), never a total one, so a large
// file on a slow line is not cut off. Only the body of the final 2xx reply
// reaches the sink.
//
// Redirects, trust and the proxy are the HTTP client's (http/client.h).
// Transport errors read "Get \"<url>\": <reason>". Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/client.h"

namespace voltarine::updates {

struct HttpReply {
  long status = 0;
  std::string body;
};

[[nodiscard]] Result<HttpReply> HttpGet(const std::string& url, std::size_t maxBody);

// Streams the body of a 2xx reply into sink; an error from sink ends the
// transfer and is returned unchanged. The result is the final status.
using HttpSink = http::Sink;
[[nodiscard]] Result<long> HttpDownload(const std::string& url, const HttpSink& sink);

using http::DecodeRedirectPath;

}  // namespace voltarine::updates
