// The feeds the program runs, one per command: the one place that names
// them all. A new feed is its adapter (an ingest::Feed beside its
// connection), its command's options (cli.h) and a line here.
#pragma once

#include <memory>

#include "core/config.h"
#include "ingest/feed.h"

namespace voltarine::app {

// The feed the configuration's command reads.
std::unique_ptr<ingest::Feed> MakeFeed(const Config& config);

}  // namespace voltarine::app
