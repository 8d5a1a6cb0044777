/*
 * Feeds the ingest pipeline with the files uploaded to the IRIS Archive in a range of time, either
 * given or worked out from the last stored message. PrepareStorage settles the range and must come
 * before ConnectAtStart, which starts the download pool, a progress thread and a listing thread.
 * The listing submits the files missing from the ledger to the pool; Next turns finished downloads
 * into parsed messages, and Loaded hears what became of them. These threads share the counters in
 * counts_, which also tell when every listed file is settled and the summary is due.
 */
#include "archive/archive_feed.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/sleep.h"
#include "iris/iris_feed.h"
#include "loading/ledger.h"

namespace voltarine::archive {
namespace {

constexpr metrics::Definition kFiles{"voltarine_archive_files_total",
                                     "IRIS Archive files by what became of them: listed, skipped (already in the "
                                     "ledger, not downloaded), stored, already stored, quarantined, gone (404 after "
                                     "the listing), failed.",
                                     metrics::Type::kCounter, "outcome"};
constexpr metrics::Definition kGap{"voltarine_archive_gap_seconds",
                                   "The length of the range of upload times being filled from the IRIS Archive.",
                                   metrics::Type::kGauge, ""};
// The strings passed to Count. Each one except "listed" is a final state, and has its counter in
// the sum of EndIfAllSettled.
const std::vector<std::string> kOutcomes = {"listed",      "skipped", "stored", "already stored",
                                            "quarantined", "gone",    "failed"};

constexpr auto kProgressAtTerminal = std::chrono::milliseconds(500);
constexpr auto kProgressInLog = std::chrono::seconds(10);

double Megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

// UTC at a fixed width, so that comparing two such texts as text orders them by time; second 0
// gives "1970-01-01T00:00:00Z".
std::string TagTime(std::chrono::sys_seconds time) {
  const std::time_t t = time.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Takes the whole text or nothing: an empty text, or anything after the 'Z', gives nullopt. The
// copy is there because strptime needs a terminated string, and timegm reads the fields as UTC
// whatever the local time zone.
std::optional<std::chrono::sys_seconds> ParseTagTime(std::string_view text) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

ArchiveFeed::ArchiveFeed(ArchiveFeedSettings settings) : settings_(std::move(settings)) {}

// The threads use this object, so they must be joined before its members go.
ArchiveFeed::~ArchiveFeed() { Close(); }

const std::vector<std::string>& ArchiveFeed::MessageTypes() const { return iris::KnownIrisDatasets(); }

void ArchiveFeed::AddMetrics(metrics::Registry& registry) {
  files_ = &registry.Add(kFiles, kOutcomes, "failed");
  gap_ = &registry.Add(kGap);
}

void ArchiveFeed::Count(std::string_view outcome, std::uint64_t n) {
  // Without AddMetrics files_ stays null, and only the counts_ totals are kept.
  if (files_) files_->For(outcome).Add(static_cast<double>(n));
}

Result<ingest::Storage> ArchiveFeed::PrepareStorage(std::shared_ptr<loading::Db> db, ingest::Telemetry* telemetry) {
  // A copy is kept because the listing thread later looks up the ledger through it, after db
  // itself has been moved away.
  db_ = db;
  Result<ingest::Storage> storage = iris::DatasetStorage(std::move(db), telemetry, tables_);
  if (!storage) return storage;
  // A range given in the settings wins, and no gap is looked for.
  if (settings_.window) {
    window_ = settings_.window;
    return storage;
  }
  // The gap since the last write, found before anything else is stored.
  Result<std::optional<std::chrono::sys_seconds>> last = loading::LastStoredAt(*db_);
  if (!last) return Fail(last.error().Wrap("error finding the gap to fill"));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (!*last) {
    LogLine(LogLevel::kNotice, "filling gaps: nothing stored yet, so no gap to fill (use backfill for history)");
  } else if (now - **last <= settings_.fillGapsAfter) {
    Logf(LogLevel::kNotice, "filling gaps: the last message was stored at {}, no gap to fill", TagTime(**last));
  } else {
    // The range starts a margin before the last write: a last message at 12:00:00 with a margin of
    // 10 minutes gives 11:50:00. The overlap costs little, since files already in the ledger are
    // skipped before download.
    window_ = UploadWindow{.from = TagTime(**last - settings_.margin), .before = TagTime(now)};
    Logf(LogLevel::kNotice, "filling gaps: the last message was stored at {}; filling {} to {} from the IRIS Archive",
         TagTime(**last), window_->from, window_->before);
  }
  return storage;
}

Status ArchiveFeed::ConnectAtStart(std::stop_token stop) {
  began_ = std::chrono::steady_clock::now();
  // Set even when there is no range, so that Close does its work once in either case.
  started_ = true;
  if (!window_) return Ok();
  if (gap_) {
    const auto from = ParseTagTime(window_->from), before = ParseTagTime(window_->before);
    if (from && before) gap_->Only().Set(static_cast<double>((*before - *from).count()));
  }
  // This link from the run's stop to stop_ lasts only until this method returns; Next makes its
  // own on each call.
  std::stop_callback onStop(stop, [this] { stop_.request_stop(); });
  Result<ArchiveClient> lister = ArchiveClient::Open(settings_.archive, stop_.get_token());
  if (!lister) return Fail(lister.error().Wrap("Error connecting to the IRIS Archive"));
  lister_.emplace(std::move(*lister));
  Result<std::unique_ptr<DownloadPool>> pool =
      DownloadPool::Start(settings_.archive, settings_.downloads, stop_.get_token());
  if (!pool) return Fail(pool.error().Wrap("Error connecting to the IRIS Archive"));
  pool_ = std::move(*pool);
  // The progress first: the listing may end it at once.
  if (settings_.progress) progress_ = std::jthread([this](std::stop_token done) { ShowProgress(done); });
  // The thread's own token is ignored: the listing follows stop_, the source the lister and the
  // pool also listen to. Asking the jthread alone to stop would not end it.
  listing_ = std::jthread([this](std::stop_token) { List(stop_.get_token()); });
  return Ok();
}

void ArchiveFeed::List(std::stop_token stop) {
  // With no dataset named, one pass with an empty name lists them all.
  const std::vector<std::string> all{std::string()};
  for (const std::string& dataset : settings_.datasets.empty() ? all : settings_.datasets) {
    if (Status listed = ListDataset(stop, dataset); !listed) {
      if (!stop.stop_requested()) LogLine(LogLevel::kError, listed.error().Wrap("error listing the IRIS Archive").text());
      // Set after a stop too, though only a real failure is logged, so Finish does not report a
      // cut listing as complete.
      listingFailed_ = true;
      break;
    }
  }
  // From here counts_.listed is final. It is set before the check below because the last file may
  // have settled already, in which case no later call to Loaded would end the progress.
  listed_ = true;
  pool_->Close();
  EndIfAllSettled();  // nothing left to download
}

// One listing, page by page: each page's files not in the ledger go to the
// downloads.
Status ArchiveFeed::ListDataset(std::stop_token stop, std::string_view dataset) {
  std::string marker;
  do {
    Result<ListingPage> page = lister_->FindBlobs(*window_, dataset, marker);
    if (!page) return Fail(page.error());
    std::vector<std::string> names;
    for (const BlobEntry& blob : page->blobs) names.push_back(blob.fileName);
    // One ledger lookup serves the whole page, instead of one for each file.
    Result<std::vector<std::string>> held = loading::HeldIds(*db_, names);
    if (!held) return Fail(held.error());
    const std::set<std::string> known(held->begin(), held->end());
    for (BlobEntry& blob : page->blobs) {
      // Counted before Submit, as another thread may download and settle the file as soon as it is
      // handed over.
      ++counts_.listed;
      counts_.listedBytes += blob.size.value_or(0);
      Count("listed");
      if (known.contains(blob.fileName)) {
        ++counts_.skipped;
        Count("skipped");
        continue;
      }
      if (!pool_->Submit(std::move(blob))) return Ok();  // stopped
    }
    // The marker, not the number of blobs, tells whether more follows: a page with no blobs but a
    // marker does not end the listing.
    marker = std::move(page->nextMarker);
  } while (!marker.empty() && !stop.stop_requested());
  return Ok();
}

ingest::Intake ArchiveFeed::Receive(ByteBudget& budget) {
  // Only the address is kept, so the budget must outlive the calls to Next.
  budget_ = &budget;
  return ingest::Intake{
      .name = "the IRIS Archive",
      .next = [this](std::stop_token stop) { return Next(stop); },
      .reconnect = [] { return Ok(); },
  };
}

// Blocks until a download can be passed on. An empty arrival means a stop; finished is set only
// when the pool has run out without one. Files that failed or are gone are counted here and passed
// over.
ingest::Arrival ArchiveFeed::Next(std::stop_token stop) {
  // A stop of the run stops the downloads too: the wait for the next one,
  // and their retries and waits on a busy or absent archive, end at once.
  std::stop_callback onStop(stop, [this] { stop_.request_stop(); });
  // With no range there is no pool, and the feed reports itself finished at once.
  while (pool_ && !stop.stop_requested()) {
    std::optional<Download> download = pool_->Next();
    if (!download) break;
    if (!download->body) {
      const bool gone = download->body.error().kind() == ErrorKind::kNotFound;
      ++(gone ? counts_.gone : counts_.failed);
      Count(gone ? "gone" : "failed");
      if (!gone) Logf(LogLevel::kError, "error downloading {}: {}", download->blob.name, download->body.error().text());
      // Such a file never reaches Loaded, so this may be the last chance to notice that all are
      // settled.
      EndIfAllSettled();
      continue;
    }
    ++counts_.downloaded;
    counts_.downloadedBytes += download->body->size();
    // The body's size is taken from the shared budget before the message is built, and a null
    // share means that the wait was stopped. The share then travels in the message, so the bytes
    // stay counted while the message holds it.
    std::optional<ByteBudget::Share> share = ingest::TakeInFlight(budget_, download->body->size(), stop);
    if (!share) return {};
    auto message = std::make_shared<iris::QueueMessage>();
    // The file name serves as message id; it is also what ListDataset looks up in the ledger.
    message->messageId = download->blob.fileName;
    message->subject = download->blob.dataset;
    message->sourceFile = download->blob.fileName;
    // The length must be read before the next line moves the body away.
    message->bodyLength = download->body->size();
    message->body = std::move(*download->body);
    const auto uploaded = ParseTagTime(download->blob.uploadTime.value_or(""));
    // A missing or unreadable upload time falls back to the present, and receivedAt is then left
    // as PrepareIris set it.
    message->enqueuedTime = uploaded ? *uploaded : std::chrono::system_clock::now();
    message->properties = {{"blob", download->blob.name},
                           {"UploadTime", download->blob.uploadTime.value_or("")},
                           {"Dataset", download->blob.dataset}};
    iris::PreparedIris prepared = iris::PrepareIris(std::move(message));
    // Its records were received when the file went out over IRIS.
    if (auto* rows = std::get_if<loading::DatasetMessage>(&prepared.message.Rows); rows && uploaded) {
      rows->receivedAt = TagTime(*uploaded);
    }
    prepared.message.Budget = std::move(*share);
    return {.message = std::make_shared<ingest::ParsedMessage>(std::move(prepared.message)), .failure = std::nullopt};
  }
  // A stop also empties the pool's wait, so it is ruled out first; otherwise an interrupted run
  // would look complete.
  if (stop.stop_requested() || stop_.stop_requested()) return {};
  return {.message = nullptr, .failure = std::nullopt, .finished = true};
}

void ArchiveFeed::Loaded(ingest::LoadOutcome outcome) {
  switch (outcome) {
    case ingest::LoadOutcome::kStored:
    case ingest::LoadOutcome::kKeptUnknownFlow: ++counts_.stored; Count("stored"); break;
    // These are files the listing did not find in the ledger but the load found already handled,
    // unlike the skipped ones, which were never downloaded.
    case ingest::LoadOutcome::kAlreadyStored:
    case ingest::LoadOutcome::kAlreadyQuarantined: ++counts_.already; Count("already stored"); break;
    case ingest::LoadOutcome::kQuarantined: ++counts_.quarantined; Count("quarantined"); break;
  }
  EndIfAllSettled();
}

// Once the listing has ended and every file listed is settled (skipped,
// stored, already stored, quarantined, gone or failed), the progress ends
// with the summary.
void ArchiveFeed::EndIfAllSettled() {
  // While the listing runs, settled can catch up with listed for a moment, for instance with 3
  // listed and 1 skipped, 1 stored and 1 failed, though the next page holds more.
  if (!listed_) return;
  const std::uint64_t settled = counts_.skipped + counts_.stored + counts_.already + counts_.quarantined +
                                counts_.gone + counts_.failed;
  if (settled >= counts_.listed) EndProgress();
}

void ArchiveFeed::ShowProgress(std::stop_token done) {
  const bool terminal = isatty(STDERR_FILENO) == 1;
  const auto every = terminal ? std::chrono::duration_cast<std::chrono::nanoseconds>(kProgressAtTerminal)
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(kProgressInLog);
  // The wait comes first, so a run shorter than one interval shows no progress line.
  while (SleepUnlessStopped(done, every)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    // Counts files downloaded, not stored, so it can run ahead of the settled total. With 1000
    // listed and 400 handled in 200 s, the rate is 2 files/s and 300 s are left.
    const std::uint64_t handled = counts_.skipped + counts_.downloaded + counts_.gone + counts_.failed;
    const double rate = seconds > 0 ? static_cast<double>(handled) / seconds : 0;
    // The counters move between the two reads, and an unsigned difference below zero would wrap to
    // a huge number.
    const std::uint64_t left = counts_.listed > handled ? counts_.listed - handled : 0;
    const std::string line =
        fmt::format("backfill: {} of {} files listed so far, {:.1f} MB downloaded, {:.1f} files/s, {} left", handled,
                    counts_.listed.load(), Megabytes(counts_.downloadedBytes), rate,
                    rate > 0 ? fmt::format("{:.0f} s", static_cast<double>(left) / rate) : std::string("?"));
    if (terminal) {
      // Returns to the start of the line and erases what follows the new text, so a shorter line
      // leaves no remains of a longer one.
      std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
      std::fflush(stderr);
    } else {
      LogLine(LogLevel::kInfo, line);
    }
  }
  if (terminal) std::fputs("\n", stderr);
}

// Needs window_ to be set. Skipped files are included in the already stored figure: 3 found at
// load and 7 skipped read "10 already stored (7 skipped without a download)".
std::string ArchiveFeed::Summary() const {
  return fmt::format(
      "IRIS Archive {} to {}: {} files listed, {} stored, {} already stored ({} skipped without a download), {} "
      "quarantined, {} gone, {} failed",
      window_->from, window_->before, counts_.listed.load(), counts_.stored.load(),
      counts_.already.load() + counts_.skipped.load(), counts_.skipped.load(), counts_.quarantined.load(),
      counts_.gone.load(), counts_.failed.load());
}

// The progress shown no more, and the summary logged, once.
void ArchiveFeed::EndProgress() {
  // The listing thread, Next, Loaded and Close can all get here; the exchange lets one of them
  // join the progress thread and log.
  if (summarised_.exchange(true)) return;
  if (progress_.joinable()) {
    progress_.request_stop();
    progress_.join();
  }
  if (window_ && settings_.progress) LogLine(LogLevel::kNotice, Summary());
}

// The order matters: the stop ends the waits of the listing, which is joined before the pool it
// submits to is destroyed. A second call does nothing. Next must no longer be running, as it uses
// pool_ without a lock.
void ArchiveFeed::Close() {
  if (!started_.exchange(false)) return;
  stop_.request_stop();
  if (listing_.joinable()) listing_.join();
  EndProgress();
  pool_.reset();
}

// Files gone or quarantined do not fail the run. Running the command again is cheap, because what
// is already in the ledger is not downloaded twice.
Status ArchiveFeed::Finish() {
  if (!window_) return Ok();
  if (listingFailed_) return Fail("the IRIS Archive could not be listed to the end: run the same command again");
  if (counts_.failed > 0) {
    return Failf("{} files could not be downloaded: run the same command again", counts_.failed.load());
  }
  return Ok();
}

}  // namespace voltarine::archive
