/*
 * Builds the URLs of listing and blob requests, sends them over one http::Session, and repeats
 * those whose failure may pass. A listing goes from ListBlobs or FindBlobs through ListPage, which
 * parses the reply into a page; Download streams a body into a string that outlives each try. Both
 * hand their request to Retrying as a function, and Judge decides after each try whether the
 * result is final. The stop token given to Open cuts short the waits between tries.
 */
#include "archive/archive_client.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/sleep.h"

namespace voltarine::archive {
namespace {

// The API version asked for: tags in listings need 2019-12-12 or later.
constexpr std::string_view kApiVersion = "2021-12-02";

std::string Encoded(std::string_view text) { return http::PercentEncoded(text); }

// The error of a reply that is not a 2xx: its status's kind, with Azure's
// code and message when the body holds them.
Error ReplyError(const http::Response& reply) {
  // Call this only with a reply that StatusError refuses, since the error is read without a check.
  // The kind taken here later decides whether Judge allows another try.
  Status status = http::StatusError(reply);
  std::string text = fmt::format("Get \"{}\": {}", reply.url, status.error().text());
  if (std::optional<AzureError> azure = ParseAzureError(reply.body)) {
    text += fmt::format(": {}: {}", azure->code, azure->message);
  }
  return Error(std::move(text), status.error().kind());
}

// What one try came to: the reply, or why to try again (and when), or a
// failure no retry mends.
struct Outcome {
  std::optional<http::Response> reply{};
  std::optional<Error> error{};
  bool retry = false;
  std::optional<std::chrono::seconds> retryAfter{};
};

// Only kLostConnection is worth another try, whether it comes from the transport or from the
// reply's status. A transport failure carries no Retry-After, so the caller's own backoff applies
// to it.
Outcome Judge(Result<http::Response> got) {
  if (!got) return {.reply = std::nullopt, .error = got.error(), .retry = got.error().kind() == ErrorKind::kLostConnection};
  if (Status ok = http::StatusError(*got); ok) return {.reply = std::move(*got)};
  Error error = ReplyError(*got);
  const bool retry = error.kind() == ErrorKind::kLostConnection;
  return {.reply = std::nullopt, .error = std::move(error), .retry = retry, .retryAfter = got->retryAfter};
}

}  // namespace

// The window is half open, so a file uploaded exactly at a boundary shared by two adjacent windows
// is found by the later one alone.
std::string TagQuery(const UploadWindow& window, std::string_view dataset) {
  std::string where;
  if (!dataset.empty()) where = fmt::format("\"Dataset\" = '{}' AND ", dataset);
  where += fmt::format("\"UploadTime\" >= '{}' AND \"UploadTime\" < '{}'", window.from, window.before);
  return where;
}

ArchiveClient::ArchiveClient(ArchiveOptions options, std::stop_token stop, http::Session session)
    : options_(std::move(options)), stop_(std::move(stop)), session_(std::move(session)) {}

Result<ArchiveClient> ArchiveClient::Open(ArchiveOptions options, std::stop_token stop) {
  while (options.url.ends_with('/')) options.url.pop_back();
  Result<http::Session> session = http::Session::Open();
  if (!session) return std::unexpected(session.error());
  return ArchiveClient(std::move(options), std::move(stop), std::move(*session));
}

namespace {

// Tries once and again as the policy says; the last failure after the last
// attempt, as kLostConnection.
Result<http::Response> Retrying(const RetryPolicy& policy, std::stop_token stop,
                                const std::function<Result<http::Response>()>& once) {
  // With the default policy the waits are 0.5, 1, 2, 4 and 8 s, so six failed tries spend 15.5 s
  // waiting and never reach the 30 s cap.
  std::chrono::milliseconds backoff = policy.firstBackoff;
  for (int attempt = 1;; ++attempt) {
    Outcome outcome = Judge(once());
    if (outcome.reply) return std::move(*outcome.reply);
    if (!outcome.retry) return std::unexpected(*outcome.error);
    // Checked after the try, so even a policy of 0 attempts makes one request.
    if (attempt >= policy.attempts) {
      return std::unexpected(outcome.error->Wrap(fmt::format("failed after {} attempts", attempt))
                                 .WithKind(ErrorKind::kLostConnection));
    }
    std::chrono::milliseconds wait = backoff;
    // Retry-After replaces the backoff even when it is the shorter of the two; the backoff still
    // doubles for the next round.
    if (outcome.retryAfter) wait = std::min<std::chrono::milliseconds>(*outcome.retryAfter, policy.maxRetryAfter);
    if (!SleepUnlessStopped(stop, wait)) {
      return std::unexpected(outcome.error->Wrap("stopped while waiting to try again").WithKind(ErrorKind::kLostConnection));
    }
    backoff = std::min(backoff * 2, policy.maxBackoff);
  }
}

}  // namespace

Result<ListingPage> ArchiveClient::ListPage(const std::string& url) {
  Result<http::Response> reply = Retrying(options_.retry, stop_, [&] {
    return session_.Fetch(http::Request{.url = url,
                                        .headers = {{"x-ms-version", std::string(kApiVersion)}},
                                        .totalTimeout = options_.requestTimeout,
                                        .maxBody = options_.maxPageBytes});
  });
  if (!reply) return std::unexpected(reply.error());
  Result<ListingPage> page = ParseListingPage(reply->body);
  // A page that arrived whole but cannot be parsed is not asked for again: parsing happens outside
  // Retrying.
  if (!page) return std::unexpected(page.error().Wrap(fmt::format("Get \"{}\"", url)));
  return page;
}

Result<ListingPage> ArchiveClient::ListBlobs(std::string_view dataset, std::string_view marker) {
  std::string url = fmt::format("{}?restype=container&comp=list&prefix={}&include=tags&maxresults={}", options_.url,
                                Encoded(fmt::format("data/{}/", dataset)), options_.pageSize);
  if (!marker.empty()) url += "&marker=" + Encoded(marker);
  return ListPage(url);
}

Result<ListingPage> ArchiveClient::FindBlobs(const UploadWindow& window, std::string_view dataset,
                                             std::string_view marker) {
  std::string url = fmt::format("{}?restype=container&comp=blobs&where={}&maxresults={}", options_.url,
                                Encoded(TagQuery(window, dataset)), options_.pageSize);
  if (!marker.empty()) url += "&marker=" + Encoded(marker);
  return ListPage(url);
}

std::string ArchiveClient::BlobUrl(std::string_view name) const {
  std::string url = options_.url;
  std::size_t at = 0;
  // The slashes stay as separators and only the text between them is encoded. For
  // "data/FUELHH/f.json" (18 characters) the cuts fall at 4, 11 and 18, then at becomes 19 and the
  // loop ends.
  while (at <= name.size()) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    url += '/';
    url += Encoded(name.substr(at, slash - at));
    at = slash + 1;
  }
  return url;
}

Result<std::string> ArchiveClient::Download(std::string_view name) {
  const std::string url = BlobUrl(name);
  std::string body;
  Result<http::Response> reply = Retrying(options_.retry, stop_, [&] {
    // After a cut, only the rest is asked for; a reply that is not the rest
    // (a refusal) leaves what came before as it was.
    const std::uint64_t have = body.size();
    // The bound shrinks by what is already held, so all tries together stay within maxFileBytes:
    // with 100 MiB received of 256, the next may bring 156. There is no total time limit, as a
    // large file may rightly take long; the stall limit ends a transfer that no longer moves.
    return session_.Stream(
        http::Request{.url = url,
                      .headers = {{"x-ms-version", std::string(kApiVersion)}},
                      .rangeFrom = have > 0 ? std::optional<std::uint64_t>(have) : std::nullopt,
                      .totalTimeout = std::nullopt,
                      .stall = options_.stall,
                      .maxBody = options_.maxFileBytes - have},
        [&](std::string_view bytes) -> Status {
          body.append(bytes);
          return Ok();
        });
  });
  // A partial body is dropped here; the caller gets a whole file or an error.
  if (!reply) return std::unexpected(reply.error());
  return body;
}

}  // namespace voltarine::archive
