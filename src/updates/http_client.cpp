/*
 * Turns a URL into an http::Request with this module's limits and hands it to the HTTP client,
 * either to collect the body in memory or to stream it into a sink.
 */
#include "updates/http_client.h"

#include <limits>

namespace voltarine::updates {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::chrono::milliseconds kQueryTimeout{60'000};

}  // namespace

Result<HttpReply> HttpGet(const std::string& url, std::size_t maxBody) {
  Result<http::Response> reply = http::Fetch(http::Request{
      .url = url, .totalTimeout = kQueryTimeout, .maxRedirects = kMaxRedirects, .maxBody = maxBody});
  if (!reply) return std::unexpected(reply.error());
  // The status is passed on unjudged, so a caller has to check it before using the body.
  return HttpReply{reply->status, std::move(reply->body)};
}

Result<long> HttpDownload(const std::string& url, const HttpSink& sink) {
  Result<http::Response> reply = http::Stream(
      http::Request{.url = url,
                    .totalTimeout = std::nullopt,
                    .stall = http::StallLimit{},
                    .maxRedirects = kMaxRedirects,
                    .redirectPath = http::RedirectPath::kDecoded,
                    .maxBody = std::numeric_limits<std::uint64_t>::max()},
      sink);
  if (!reply) return std::unexpected(reply.error());
  // Success here means only that the transfer ended without error; the status may still be other
  // than 2xx.
  return reply->status;
}

}  // namespace voltarine::updates
