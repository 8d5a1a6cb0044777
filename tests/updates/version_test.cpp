/*
 * Pins down how version texts are parsed, weighed and compared. ParseVersion splits a text into
 * three numbers plus an optional label and number, GetHash folds those fields into a single
 * double, and IsNewer parses two texts and says whether the latest outranks the current one. The
 * tables hold accepted texts, exact error messages and pairs in both directions. The expected
 * orderings agree with the hash weights, so a change to a weight has to be checked against the
 * comparison table too.
 */
#include "updates/version.h"

#include <gtest/gtest.h>

namespace voltarine::updates {
namespace {

struct ParseCase {
  const char* text;
  int major, minor, patch;
  const char* label;
  int number;
};

// A fourth number is dropped, and of several dash-separated pieces the last is the suffix:
// "1.2.3-x-beta.1" gives beta and 1. A plus sign and leading zeros are accepted, and 127 is the
// largest value a field takes. Without a suffix the label is empty and the number 0.
TEST(ParseVersion, ReadsNumbersAndIgnoresExtraPieces) {
  const ParseCase cases[] = {
      {"1.2.3", 1, 2, 3, "", 0},
      {"0.0.1-beta.4", 0, 0, 1, "beta", 4},
      {"1.2.3.4", 1, 2, 3, "", 0},
      {"1.2.3-x-beta.1", 1, 2, 3, "beta", 1},
      {"1.2.3-beta.1.7", 1, 2, 3, "beta", 1},
      {"1.2.+3", 1, 2, 3, "", 0},
      {"01.02.03", 1, 2, 3, "", 0},
      {"127.127.127-rc.127", 127, 127, 127, "rc", 127},
      {"1.2.3-.5", 1, 2, 3, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->ExtrasIdentifier, c.label);
    EXPECT_EQ(v->ExtrasNumber, c.number);
  }
}

// Texts that are not numbers fail with the integer reader's message, quoting the offending piece.
// Too few numbers, or a label without a dot and number, get a message quoting the whole version.
// "1.2.3-beta." differs from "1.2.3-beta": its number is present but empty, so the integer reader
// reports it.
TEST(ParseVersion, BadTextsGiveTheReadersError) {
  const std::pair<const char*, const char*> cases[] = {
      {"x1.2.3", "strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {"1.2.128", "strconv.ParseInt: parsing \"128\": value out of range"},
      {"1.2.99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      // The suffix is read first, so its error is the one reported.
      {"x.2.3-beta.y", "strconv.ParseInt: parsing \"y\": invalid syntax"},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1.2.3-beta.", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1..3", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1.2.+", "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"1.2. 3", "strconv.ParseInt: parsing \" 3\": invalid syntax"},
      {"1.2", "invalid version \"1.2\": expected three numbers (major.minor.patch)"},
      {"7", "invalid version \"7\": expected three numbers (major.minor.patch)"},
      {"1.2.3-beta", "invalid version \"1.2.3-beta\": the label \"beta\" has no number"},
      {"1.2.3-", "invalid version \"1.2.3-\": the label \"\" has no number"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto v = ParseVersion(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), error);
  }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; -1 then stands in
// for a text that did not parse.
double Hash(const char* text) {
  auto v = ParseVersion(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? v->GetHash() : -1;
}

TEST(GetHash, WeighsFieldsByPowersOf127) {
  // The weights are 127 to the powers 5, 4, 3, 2 and 1. Here beta counts 2 and the suffix number 1
  // adds 127. The sums are whole numbers far below 2^53, so comparing doubles exactly is sound.
  EXPECT_EQ(Hash("1.2.3-beta.1"), 33038369407.0 + 2 * 260144641.0 + 3 * 2048383.0 + 2 * 16129.0 + 127);
  // A version without a label counts 3 in the label's place, which puts a release above its betas.
  EXPECT_EQ(Hash("127.127.127"), 127 * 33038369407.0 + 127 * 260144641.0 + 127 * 2048383.0 + 3 * 16129.0);
  EXPECT_EQ(Hash("1.2.3-BETA.1"), Hash("1.2.3-beta.1"));
  EXPECT_EQ(Hash("1.2.3-Alpha.1"), Hash("1.2.3-alpha.1"));
}

struct NewerCase {
  const char* latest;
  const char* current;
  bool newer;
};

// Beta 9 adds 2 * 16129 + 9 * 127 = 33401, less than the 48387 of a plain release, so 1.2.3 is
// newer than 1.2.3-beta.9. The pair 0.127.0 and 1.0.0 is not newer either way: 127 * 127^4 equals
// 1 * 127^5, so their hashes tie.
TEST(IsNewer, OrdersReleasesAndPreReleases) {
  const NewerCase cases[] = {
      {"1.2.4", "1.2.3", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.4", false},
      {"1.2.3", "1.2.3-beta.9", true},
      {"1.2.3-beta.9", "1.2.3", false},
      {"1.2.3-beta.1", "1.2.3-alpha.9", true},
      {"1.2.3-BETA.1", "1.2.3-beta.1", false},
      {"1.2.3-rc.1", "1.2.3", true},
      {"0.127.0", "1.0.0", false},
      {"1.0.0", "0.127.0", false},
      {"0.0.1", "0.0.1-beta.4", true},
      {"0.0.1-beta.4", "0.0.1-beta.4", false},
      {"0.0.1-beta.5", "0.0.1-beta.4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latest) + " vs " + c.current);
    auto newer = LatestVersion{c.latest}.IsNewer(c.current);
    ASSERT_TRUE(newer.has_value()) << newer.error().text();
    EXPECT_EQ(*newer, c.newer);
  }
}

// Each call has one bad side only, so the error shows which text was parsed: the empty latest
// version first, then the current one, whose 300 exceeds 127.
TEST(IsNewer, ReturnsEitherParseError) {
  auto badLatest = LatestVersion{""}.IsNewer("1.2.3");
  ASSERT_FALSE(badLatest.has_value());
  EXPECT_EQ(badLatest.error().text(), "strconv.ParseInt: parsing \"\": invalid syntax");
  auto badCurrent = LatestVersion{"1.2.3"}.IsNewer("1.2.300");
  ASSERT_FALSE(badCurrent.has_value());
  EXPECT_EQ(badCurrent.error().text(), "strconv.ParseInt: parsing \"300\": value out of range");
}

}  // namespace
}  // namespace voltarine::updates
