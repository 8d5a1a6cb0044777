// Downloads of archive files, a few at once.
//
// A small pool of worker threads, each with its own ArchiveClient (and so
// its own kept-open connection), takes blobs from a bounded queue and hands
// back each body with its listing entry, in the order they finish. Blocking
// requests on a few threads keep each download's retries and waits
// straight-line code, where libcurl's multi interface would need them
// turned into timers and states; the files are small and the work is the
// round trips, which a handful of connections overlap well enough.
//
// Bounds: at most `workers` downloads run and `workers` blobs wait to be
// taken; at most `workers` finished downloads wait to be read (Submit waits
// while they do), so memory is a few files whatever the listing.
//
// Threads: Submit and Close from one thread (the lister), Next from one
// other (the reader), or both from one thread that never submits more than
// it reads plus 3 x workers. A stop (the token given at Start, or the
// destructor) ends the waits and the downloads' retries; Next then gives
// what finished and nothing more. The destructor stops and joins the workers.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "archive/archive_client.h"
#include "archive/listing.h"
#include "core/result.h"

namespace voltarine::archive {

struct Download {
  BlobEntry blob;
  Result<std::string> body;  // ArchiveClient::Download's outcome
};

class DownloadPool {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DownloadPool>> Start(const ArchiveOptions& options, int workers,
                                                                   std::stop_token stop);
  ~DownloadPool();

  // Queues a blob; waits while the queue is full. False once stopped or closed.
  bool Submit(BlobEntry blob);
  // No more blobs: once those queued are done, Next gives nothing.
  void Close();
  // The next finished download; nullopt when closed and all are given, or stopped.
  std::optional<Download> Next();

  struct State;

 private:
  explicit DownloadPool(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace voltarine::archive
