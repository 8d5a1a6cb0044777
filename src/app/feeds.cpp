#include "app/feeds.h"

#include <array>
#include <utility>

#include "bmrs/bmrs_feed.h"
#include "iris/iris_feed.h"

namespace voltarine::app {
namespace {

struct FeedMaker {
  FeedName name;
  std::unique_ptr<ingest::Feed> (*make)(const Config& config);
};

constexpr std::array kFeeds = {
    FeedMaker{FeedName::kBmrs, [](const Config& c) -> std::unique_ptr<ingest::Feed> {
                return std::make_unique<bmrs::BmrsFeed>(c);
              }},
    FeedMaker{FeedName::kIris, [](const Config& c) -> std::unique_ptr<ingest::Feed> {
                return std::make_unique<iris::IrisFeed>(iris::IrisSettings(c));
              }},
};

}  // namespace

FeedPlan MakeFeeds(const Config& config) {
  FeedPlan plan;
  for (const FeedMaker& feed : kFeeds) {
    if (feed.name == config.Feed) plan.main = feed.make(config);
  }
  return plan;
}

}  // namespace voltarine::app
