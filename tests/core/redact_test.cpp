// Redact: a secret quoted back by a peer is gone from the text in every form
// it is quoted in (as it is, percent-encoded as in a URL or a form, escaped
// in a JSON string), and nothing else is touched.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/redact.h"

namespace voltarine {
namespace {

// A secret with bytes that every encoding writes its own way.
constexpr std::string_view kSecret = "Ab+/ c\"~";
constexpr std::string_view kAccented = "cl\xC3\xA9";

TEST(RedactTest, EveryFormOfASecretIsRedacted) {
  struct Case {
    const char* what;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"as it is", "Ab+/ c\"~"},
      {"URL, upper-case hex", "Ab%2B%2F%20c%22~"},
      {"URL, lower-case hex", "Ab%2b%2f%20c%22~"},
      {"form, upper-case hex", "Ab%2B%2F+c%22~"},
      {"form, lower-case hex", "Ab%2b%2f+c%22~"},
      {"JSON string", "Ab+/ c\\\"~"},
      {"JSON string, escaped solidus", "Ab+\\/ c\\\"~"},
      {"UTF-8, upper-case hex", "cl%C3%A9"},
      {"UTF-8, lower-case hex", "cl%c3%a9"},
  };
  for (const auto& c : cases) {
    const std::string text = "client_secret=" + std::string(c.quoted) + "&scope=x " + std::string(c.quoted);
    EXPECT_EQ(Redact(text, {kSecret, kAccented}), "client_secret=xxxxx&scope=x xxxxx") << c.what;
  }
}

TEST(RedactTest, OtherTextIsLeftAsItIs) {
  const std::string text = "Ab+/ c (not the secret) %2B Ab%2B%2F and \\\" stay";
  EXPECT_EQ(Redact(text, {kSecret, "", kAccented}), text);
  EXPECT_EQ(Redact(text, {}), text);
  // A secret that is part of the redaction mark does not loop.
  EXPECT_EQ(Redact("x and x", {"x"}), "xxxxx and xxxxx");
}

}  // namespace
}  // namespace voltarine
