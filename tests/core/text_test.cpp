// ASCII case folding and backslash escapes: only what they promise is
// changed, every other byte (UTF-8 included) passes through.
#include <string>

#include <gtest/gtest.h>

#include "core/ascii.h"
#include "core/escape.h"

namespace voltarine {
namespace {

using namespace std::string_literals;

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // '@', '[', '`' and '{' sit directly beside the letter ranges, so a range bound off by one would
  // change them. The s suffix makes a std::string, which lets the appended NUL take part in the
  // comparison.
  const std::string mixed = "Az09 @[`{\xC3\x89t\xC3\xA9-\xFF"s + '\0';  // "Été" in UTF-8 among them
  EXPECT_EQ(AsciiLower(mixed), "az09 @[`{\xC3\x89t\xC3\xA9-\xFF"s + '\0');
  EXPECT_EQ(AsciiUpper(mixed), "AZ09 @[`{\xC3\x89T\xC3\xA9-\xFF"s + '\0');
  EXPECT_EQ(AsciiLower(""), "");
}

TEST(AsciiCase, EqualsIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The last three pairs differ just in bit 0x20, as 'A' and 'a' do: '@' is 0x40 and '`' 0x60,
  // 0x89 and 0xA9 likewise. A comparison that merely masked that bit would call them equal.
  for (const Case& c : {Case{"UTF-8", "utf-8", true}, Case{"LocalHost:80", "localhost:80", true},
                        Case{"", "", true}, Case{"utf-8", "utf-8 ", false}, Case{"utf-8", "utf_8", false},
                        Case{"@", "`", false}, Case{"[", "{", false}, Case{"\xC3\x89", "\xC3\xA9", false}}) {
    EXPECT_EQ(AsciiEqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(AsciiEqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(BackslashEscape, AppendsTheTablesTextOrNothing) {
  std::string out = "x";
  for (char c : "\"\\\n\r\t"s) EXPECT_TRUE(AppendEscape(out, c, kQuotedStringEscapes)) << int(c);
  EXPECT_EQ(out, R"(x\"\\\n\r\t)");
  for (char c : "a/'<\b\x7f"s + '\0') EXPECT_FALSE(AppendEscape(out, c, kQuotedStringEscapes)) << int(c);
  EXPECT_EQ(out, R"(x\"\\\n\r\t)");
  // The table passed in decides: the quote escaped above is refused under this one, which holds
  // just the colon.
  const ByteEscape stomp[] = {{':', "\\c"}};
  EXPECT_TRUE(AppendEscape(out, ':', stomp));
  EXPECT_FALSE(AppendEscape(out, '"', stomp));
  EXPECT_EQ(out, R"(x\"\\\n\r\t\c)");
}

}  // namespace
}  // namespace voltarine
