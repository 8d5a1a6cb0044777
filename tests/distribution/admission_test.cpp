/*
 * Runs one Admission through a series of admits, refusals and leaves against an open queue,
 * comparing the connected count after most steps. The fixture owns both the counter and the queue
 * that Admission works on, so the count can be read from either side. Two limits are in play, one
 * on connected subscribers and one on the ids the queue keeps, and each is reached in turn.
 */
#include "distribution/admission.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace voltarine::distribution {
namespace {

const std::vector<std::string> kTypes = {"BOALF", "FREQ", "PN"};

// An upgrade request from origin (none: no Origin header).
UpgradeRequest Upgrade(bool isWebSocketUpgrade = true, std::optional<std::string_view> origin = std::nullopt) {
  UpgradeRequest request;
  request.isWebSocketUpgrade = isWebSocketUpgrade;
  request.host = "127.0.0.1:8080";
  request.origin = origin;
  return request;
}
const UpgradeRequest kUpgrade = Upgrade();

SubscriberRequest Wanted(std::string id) {
  SubscriberRequest wanted;
  wanted.subscriberId = std::move(id);
  return wanted;
}

class AdmissionTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    auto made = NewQueue({}, "Voltarine", kTypes, {MaxSubscriberIdsQueueOption(3)});
    ASSERT_TRUE(made.has_value());
    queue_ = *made;
    ASSERT_TRUE(queue_->Open());
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and queue_ may then still be null. The
    // queue is closed before the base fixture is torn down, the reverse of SetUp.
    if (queue_) {
      EXPECT_TRUE(queue_->Close());
    }
    HomeFixture::TearDown();
  }

  std::atomic<std::size_t> connected_ = 0;
  std::shared_ptr<Queue> queue_;
};

// The count of admitted subscribers is the one the limit is checked
// against: every admission counts, every leave uncounts, and a refusal of
// any kind counts nothing.
TEST_F(AdmissionTest, OneCountServesTheLimitAndTheConnectedSubscribers) {
  ServerSettings settings;
  // Lower than the queue's three ids, so that this limit is hit first, with a and b connected.
  settings.maxSubscribers = 2;
  settings.maxSubscriptions = 3;
  Admission admission(settings, connected_, queue_, kTypes, nullptr, 100);

  EXPECT_EQ(admission.Admit(kUpgrade, Wanted("a")), std::nullopt);
  EXPECT_EQ(admission.Admit(kUpgrade, Wanted("b")), std::nullopt);
  EXPECT_EQ(admission.connected(), 2u);
  EXPECT_EQ(connected_.load(), 2u);

  struct Case {
    const char* name;
    UpgradeRequest request;
    std::string id;
    RefusalStatus status;
  };
  // Two subscribers are already connected, so the first three rows also show that their own status
  // wins over the kUnavailable of a full server.
  const std::vector<Case> refused = {
      {"no id", kUpgrade, "", RefusalStatus::kBadRequest},
      {"not an upgrade", Upgrade(false), "c", RefusalStatus::kServerError},
      {"another origin", Upgrade(true, "http://evil.example"), "c", RefusalStatus::kForbidden},
      {"subscribers at the maximum", kUpgrade, "c", RefusalStatus::kUnavailable},
  };
  for (const Case& c : refused) {
    std::optional<Refusal> refusal = admission.Admit(c.request, Wanted(c.id));
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->status, c.status) << c.name;
    EXPECT_EQ(admission.connected(), 2u) << c.name;
  }

  admission.Leave("a");
  EXPECT_EQ(admission.connected(), 1u);
  EXPECT_EQ(admission.Admit(kUpgrade, Wanted("c")), std::nullopt);  // room again
  // One subscriber (c) is left, so the limit of two has room; what refuses d is the queue, which
  // still counts a and b after they left.
  admission.Leave("b");
  // A fourth id while the queue keeps three: refused, and uncounted.
  std::optional<Refusal> refusal = admission.Admit(kUpgrade, Wanted("d"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, RefusalStatus::kUnavailable);
  // rfind with position 0 tries just the start of the body, so this is a prefix test.
  EXPECT_EQ(refusal->body.rfind("too many subscriberIds", 0), 0u) << refusal->body;
  EXPECT_EQ(admission.connected(), 1u);
  admission.Leave("c");
  EXPECT_EQ(connected_.load(), 0u);
}

}  // namespace
}  // namespace voltarine::distribution
