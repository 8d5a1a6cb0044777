// The IRIS Archive as a feed (ingest/feed.h): the files IRIS sent in a range
// of upload times, listed (Find Blobs by Tags, a page at a time, one listing
// per dataset asked for, or one for all), downloaded a few at once, and
// handed to the engine as the IRIS messages they were: the file name is the
// message id (so the ledger stores each file once, whether it came live or
// from the archive), the dataset the listing's, the body read by the IRIS
// body reader, stored in the same dataset tables as `iris` stores.
//
// A stop of the run (the receiver's stop token) stops the listing and the
// downloads, their retries and waits included.
//
// A page's files that the ledger already holds are skipped without a
// download. A file gone between listing and download (404) is counted and
// skipped; one that still fails after the client's retries is counted as
// failed. The feed finishes after its last file; Finish then fails (kind
// kUnspecified) when a listing or a file failed for good, so that a run can
// be repeated over the same range: what was stored is skipped.
//
// Two ways to name the range: fixed (the `backfill` command's --from and
// --to), or a gap found at start (`iris --fill-gaps`): from the ledger's
// last write, less a margin, to now, when that write is older than a
// threshold (else nothing to fill).
//
// Progress: at a terminal, a line redrawn every half second (files and bytes
// done of listed, rate, time left); else a log line every 10 s; the summary
// at the end (listed, stored, already stored, quarantined, gone, failed).
// Metrics: voltarine_archive_files_total{outcome} and
// voltarine_archive_gap_seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_client.h"
#include "archive/download_pool.h"
#include "core/metrics.h"
#include "ingest/feed.h"
#include "loading/dataset_tables.h"
#include "loading/db.h"

namespace voltarine::archive {

struct ArchiveFeedSettings {
  ArchiveOptions archive{};
  std::vector<std::string> datasets;  // empty: every dataset
  int downloads = 4;                  // at once
  // A fixed range of upload times ...
  std::optional<UploadWindow> window;
  // ... or, without one, the gap since the ledger's last write, filled when
  // older than this, from that write less the margin.
  std::chrono::seconds fillGapsAfter = std::chrono::hours(1);
  std::chrono::seconds margin = std::chrono::minutes(10);
  bool progress = true;  // the progress line or log lines, and the summary
};

// "YYYY-MM-DDTHH:MM:SSZ" of a time, as the archive's tags give it.
std::string TagTime(std::chrono::sys_seconds time);
// The time of a tag's text; none when it is not one.
std::optional<std::chrono::sys_seconds> ParseTagTime(std::string_view text);

class ArchiveFeed final : public ingest::Feed {
 public:
  explicit ArchiveFeed(ArchiveFeedSettings settings);
  ~ArchiveFeed() override;

  const std::vector<std::string>& MessageTypes() const override;
  std::vector<std::string> QueueTypes() const override { return {}; }
  void AddMetrics(metrics::Registry& registry) override;
  Result<ingest::Storage> PrepareStorage(std::shared_ptr<loading::Db> db, ingest::Telemetry* telemetry) override;
  Status ConnectAtStart(std::stop_token stop) override;
  bool connected() const override { return started_.load(); }
  ingest::Intake Receive(ByteBudget& budget) override;
  void Loaded(ingest::LoadOutcome outcome) override;
  void Close() override;
  Status Finish() override;

 private:
  struct Counts {
    std::atomic<std::uint64_t> listed{0}, listedBytes{0}, skipped{0}, downloaded{0}, downloadedBytes{0},
        stored{0}, already{0}, quarantined{0}, gone{0}, failed{0};
  };
  ingest::Arrival Next(std::stop_token stop);
  void List(std::stop_token stop);
  Status ListDataset(std::stop_token stop, std::string_view dataset);
  void ShowProgress(std::stop_token stop);
  void EndProgress();
  void EndIfAllSettled();
  std::string Summary() const;
  void Count(std::string_view outcome, std::uint64_t n = 1);

  ArchiveFeedSettings settings_;
  std::shared_ptr<loading::Db> db_;
  std::unique_ptr<loading::DatasetTables> tables_;
  std::optional<UploadWindow> window_;  // none: no gap to fill
  std::optional<ArchiveClient> lister_;
  std::unique_ptr<DownloadPool> pool_;
  ByteBudget* budget_ = nullptr;
  std::stop_source stop_;
  std::jthread listing_;
  std::jthread progress_;
  std::atomic<bool> started_ = false;
  std::atomic<bool> listingFailed_ = false;
  std::atomic<bool> summarised_ = false;
  std::atomic<bool> listed_ = false;  // the listing has ended
  std::chrono::steady_clock::time_point began_;
  Counts counts_;
  metrics::Family* files_ = nullptr;
  metrics::Family* gap_ = nullptr;
};

}  // namespace voltarine::archive
