#include "distribution/subscriber_request.h"

#include <gtest/gtest.h>

namespace voltarine::distribution {
namespace {

TEST(SubscriberRequestTest, QueryIsReadLikeTheSubscribersWriteIt) {
  struct Case {
    std::string target, id;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"/", "", {}},
      {"/?subscriberId=a", "a", {}},
      {"/deep/path?subscriberId=a&subscriberId=b", "a", {}},
      {"/?subscriberid=a", "", {}},  // names are case-sensitive
      {"/?subscriberId=a%20b+c", "a b c", {}},
      {"/?subscriberId=a&messageTypes=FREQ,PN", "a", {"FREQ", "PN"}},
      {"/?subscriberId=a&messageTypes=FREQ,%20PN", "a", {"FREQ", " PN"}},
      {"/?subscriberId=a&messageTypes=%20FREQ%20", "a", {"FREQ"}},
      {"/?subscriberId=a&messageTypes=%20%09", "a", {}},
      {"/?subscriberId=a&messageTypes=", "a", {}},
      {"/?subscriberId=a&messageTypes=FREQ,", "a", {"FREQ", ""}},
      {"/?subscriberId=a&messageTypes=,,", "a", {"", "", ""}},
      {"/?messageTypes=PN&subscriberId=a&messageTypes=FREQ", "a", {"PN"}},
      {"not a target", "", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseSubscriberRequest(c.target);
    EXPECT_EQ(got.subscriberId, c.id) << c.target;
    EXPECT_EQ(got.messageTypes, c.types) << c.target;
  }
}

TEST(SubscriberRequestTest, OriginMustNameTheHostOfTheRequest) {
  struct Case {
    std::optional<std::string_view> origin;
    std::string_view host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "example.org:8080", true},
      {"http://example.org:8080", "example.org:8080", true},
      {"https://EXAMPLE.org:8080", "example.ORG:8080", true},
      {"http://example.org", "example.org:8080", false},
      {"http://example.org:9090", "example.org:8080", false},
      {"http://evil.example:8080", "example.org:8080", false},
      {"null", "example.org:8080", false},
      {"", "example.org:8080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(c.origin, c.host), c.allowed) << c.origin.value_or("(none)") << " " << c.host;
  }
}

TEST(SubscriberRequestTest, ListsAreLoggedAsLiterals) {
  EXPECT_EQ(GoStringSliceLiteral({}), "[]string{}");
  EXPECT_EQ(GoStringSliceLiteral({"FREQ", " PN", "a\"b\\c\n"}), R"([]string{"FREQ", " PN", "a\"b\\c\n"})");
}

}  // namespace
}  // namespace voltarine::distribution
