// The feeds the program runs, one per command: the one place that names
// them all. A new feed is its adapter (an ingest::Feed beside its
// connection), its command's options (cli.h) and a line here.
#pragma once

#include <memory>
#include <vector>

#include "core/config.h"
#include "ingest/feed.h"

namespace voltarine::app {

// The feeds a run reads: the one its command names, and those that run
// beside it on connections of their own, yielding to it (with --fill-gaps,
// the IRIS Archive filling the gap since the last message stored).
struct FeedPlan {
  std::unique_ptr<ingest::Feed> main;
  std::vector<std::unique_ptr<ingest::Feed>> beside;
};

FeedPlan MakeFeeds(const Config& config);

}  // namespace voltarine::app
