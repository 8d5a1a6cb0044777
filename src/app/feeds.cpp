/*
 * Builds the feeds that a resolved Config asks for. A table pairs feed names with functions that
 * construct them, and the entry matching the configured name supplies the main feed. An archive
 * feed is added beside it when gap filling is on, whichever main feed was chosen.
 */
#include "app/feeds.h"

#include <array>
#include <utility>

#include "archive/archive_feed.h"
#include "bmrs/bmrs_feed.h"
#include "iris/iris_feed.h"

namespace voltarine::app {
namespace {

struct FeedMaker {
  FeedName name;
  std::unique_ptr<ingest::Feed> (*make)(const Config& config);
};

// The IRIS Archive's files: a fixed range (backfill), or the gap since the
// last write (iris --fill-gaps).
std::unique_ptr<ingest::Feed> MakeArchiveFeed(const Config& config, bool gap) {
  archive::ArchiveFeedSettings settings;
  settings.archive.url = config.ArchiveUrl;
  settings.datasets = config.BackfillDatasets;
  // A gap feed leaves the window at its default, so BackfillFrom and BackfillTo have no effect on
  // it.
  if (!gap) settings.window = archive::UploadWindow{.from = config.BackfillFrom, .before = config.BackfillTo};
  settings.fillGapsAfter = config.FillGapsAfter;
  settings.progress = true;
  return std::make_unique<archive::ArchiveFeed>(std::move(settings));
}

// The lambdas capture nothing, which lets them convert to the plain function pointers in
// FeedMaker.
constexpr std::array kFeeds = {
    FeedMaker{FeedName::kBmrs, [](const Config& c) -> std::unique_ptr<ingest::Feed> {
                return std::make_unique<bmrs::BmrsFeed>(c);
              }},
    FeedMaker{FeedName::kIris, [](const Config& c) -> std::unique_ptr<ingest::Feed> {
                return std::make_unique<iris::IrisFeed>(iris::IrisSettings(c));
              }},
    FeedMaker{FeedName::kIrisArchive, [](const Config& c) { return MakeArchiveFeed(c, /*gap=*/false); }},
};

}  // namespace

FeedPlan MakeFeeds(const Config& config) {
  FeedPlan plan;
  for (const FeedMaker& feed : kFeeds) {
    // A name without a table entry leaves plan.main as it was default-built.
    if (feed.name == config.Feed) plan.main = feed.make(config);
  }
  if (config.FillGaps) plan.beside.push_back(MakeArchiveFeed(config, /*gap=*/true));
  return plan;
}

}  // namespace voltarine::app
