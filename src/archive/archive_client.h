// The IRIS Archive client: Elexon's public Azure Blob container of every
// file ever sent over IRIS, listed and downloaded over HTTPS (http/).
//
// Listing, one page at a time (the caller follows NextMarker, so memory is a
// page whatever the range):
// - ListBlobs: Azure's List Blobs under data/<DATASET>/, with the blobs'
//   sizes and tags (include=tags);
// - FindBlobs: Find Blobs by Tags, the blobs whose UploadTime is in
//   [from, before), of one dataset or of all; each result carries the
//   UploadTime (and Dataset when one is named), no size.
// Downloading: Download fetches one blob's body whole (bounded by
// ArchiveOptions::maxFileBytes).
//
// Every request is tried again, up to RetryPolicy::attempts in all, after a
// failure worth waiting out: a time limit passed, the connection failed or
// was cut (a body shorter than its Content-Length: the next try asks, with
// Range, only for the rest), a 5xx, 408 or 429 reply. The wait doubles from
// firstBackoff up to maxBackoff; a Retry-After (Azure's ServerBusy) is
// waited instead, up to maxRetryAfter. A stop request ends a wait at once.
//
// Failures, as Result kinds:
// - kNotFound: the blob is gone (404 BlobNotFound), as happens between
//   listing and download: the caller counts it and goes on;
// - kLostConnection: still failing after the last attempt ("... after N
//   attempts: <last failure>"), or stopped while waiting;
// - kTooLarge: a file or a listing page past its bound;
// - kUnspecified: another refusal (a 4xx with Azure's code and message, an
//   unreadable page), which no retry mends.
// Error texts name the request's URL.
//
// An ArchiveClient keeps one HTTP connection and is used by one thread at a
// time; make one per thread for downloads at once (DownloadPool does).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "archive/listing.h"
#include "core/result.h"
#include "http/client.h"

namespace voltarine::archive {

inline constexpr std::string_view kDefaultArchiveUrl = "https://archive.data.elexon.co.uk/iris-archive";

struct RetryPolicy {
  int attempts = 6;
  std::chrono::milliseconds firstBackoff{500};
  std::chrono::milliseconds maxBackoff{30'000};
  std::chrono::seconds maxRetryAfter{120};
};

struct ArchiveOptions {
  std::string url{kDefaultArchiveUrl};  // the container's URL, no trailing '/'
  RetryPolicy retry{};
  int pageSize = 5000;                            // maxresults of a listing page
  std::uint64_t maxPageBytes = 64ull << 20;       // a listing page's body
  std::uint64_t maxFileBytes = 256ull << 20;      // a file's body
  std::chrono::milliseconds requestTimeout{120'000};  // a listing page's whole request
  http::StallLimit stall{.bytesPerSecond = 1, .time = std::chrono::seconds(60)};  // a download's
};

// Upload times, "YYYY-MM-DDTHH:mm:ssZ", compared as the archive does: as text.
struct UploadWindow {
  std::string from;    // included
  std::string before;  // excluded
};

class ArchiveClient {
 public:
  [[nodiscard]] static Result<ArchiveClient> Open(ArchiveOptions options, std::stop_token stop = {});

  // One page of List Blobs under data/<dataset>/; marker empty for the first.
  [[nodiscard]] Result<ListingPage> ListBlobs(std::string_view dataset, std::string_view marker);

  // One page of the blobs uploaded in window, of dataset (empty: any).
  [[nodiscard]] Result<ListingPage> FindBlobs(const UploadWindow& window, std::string_view dataset,
                                              std::string_view marker);

  // The whole body of the blob named name (data/<DATASET>/<file name>).
  [[nodiscard]] Result<std::string> Download(std::string_view name);

  // The URL of a blob, each segment of its name percent-encoded.
  std::string BlobUrl(std::string_view name) const;

 private:
  ArchiveClient(ArchiveOptions options, std::stop_token stop, http::Session session);
  [[nodiscard]] Result<ListingPage> ListPage(const std::string& url);

  // Constant after construction.
  ArchiveOptions options_;
  std::stop_token stop_;
  // Used by the calling thread only.
  http::Session session_;
};

// Find Blobs by Tags' expression for the window and dataset (empty: any):
// "Dataset" = 'X' AND "UploadTime" >= '...' AND "UploadTime" < '...'.
std::string TagQuery(const UploadWindow& window, std::string_view dataset);

}  // namespace voltarine::archive
