// The packed rows JSON: it reads back to the exact bytes of the rows JSON,
// it is small where the rows repeat their shared fields, and damaged bytes
// are refused rather than read. (Every corpus of documents is read back in
// tests/loading/differential_test.cpp.)
#include "transform/packed_json.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transform/rows_json.h"

namespace voltarine::transform {
namespace {

Value Text(std::string s) { return Value{std::move(s)}; }

// The returned pointer can be handed to many rows, which then refer to one Map. It is const
// because a change made through one row would show in all of them.
std::shared_ptr<const Map> Shared(Map fields) { return std::make_shared<const Map>(std::move(fields)); }

// The text a reader gives, max bytes a read; each read must give at least
// one byte and at most max while the text lasts.
std::string ReadBack(std::string_view packed, std::size_t max) {
  // Returns an empty string if the bytes cannot be opened. The failure is already recorded by
  // then, through an EXPECT, as an ASSERT cannot be used in a function that returns a value.
  auto reader = PackedJsonReader::Open(packed);
  EXPECT_TRUE(reader) << reader.error().text();
  if (!reader) return {};
  std::string out;
  while (!reader->done()) {
    const std::size_t before = out.size();
    // Read appends to out and returns how many bytes it added, which the next line checks against
    // the real growth.
    const std::size_t n = reader->Read(out, max);
    EXPECT_EQ(n, out.size() - before);
    EXPECT_GE(n, 1u);
    // A max of 0 counts as 1, so that a read always makes progress.
    EXPECT_LE(n, std::max<std::size_t>(max, 1));
    // Without this exit, a reader that gives nothing but never reports being done would keep the
    // test looping forever.
    if (n == 0) break;
  }
  // The reader's size is the length of the JSON text it yields, not that of the packed bytes.
  EXPECT_EQ(out.size(), reader->size());
  return out;
}

// Rows of two msgs, shared fields beside, before and after own ones, one
// shadowing an own field, nested values, and a row of no msg.
std::vector<Row> MixedRows() {
  // The note is 300 characters long, so reads of 1, 2 or 7 bytes have to stop and resume in the
  // middle of a single value.
  auto first = Shared({{"flow", Text("FREQ")}, {"note", Text(std::string(300, 'n'))}, {"SF", Text("shared wins")}});
  auto second = Shared({{"a", Value{Map{{"x", Text("<&>")}}}}, {"zz", Value{List{Text("1"), Text("2")}}}});
  std::vector<Row> rows;
  for (int i = 0; i < 5; ++i) rows.emplace_back(Map{{"TS", Text(std::to_string(i))}, {"SF", Text("own")}}, first);
  // The own field m falls between the shared a and zz in byte order, so the shared fields cannot
  // be written as one unbroken run.
  rows.emplace_back(Map{{"m", Text("\xff\n")}}, second);
  rows.emplace_back(Map{}, second);
  rows.emplace_back(Map{{"alone", Text("1")}});
  // Goes back to the first Map after rows that used another one and a row that used none.
  rows.emplace_back(Map{{"TS", Text("back to the first msg")}}, first);
  return rows;
}

TEST(PackedJson, ReadsBackToTheRowsJsonWhateverTheReadSize) {
  const std::vector<Row> rows = MixedRows();
  auto json = EncodeRowsJson(rows);
  auto packed = EncodeRowsPacked(rows);
  ASSERT_TRUE(json && packed);
  ASSERT_TRUE(IsPackedJson(*packed));
  // The sizes run from 0, which must still advance, to the largest size_t, which would wrap around
  // if the reader added it to a position.
  for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{301},
                          std::numeric_limits<std::size_t>::max()}) {
    EXPECT_EQ(ReadBack(*packed, max), *json) << "reads of " << max;
  }
  // Having no rows still gives a packed message that opens, and it reads back as an empty array.
  auto none = EncodeRowsPacked({});
  ASSERT_TRUE(none);
  EXPECT_EQ(ReadBack(*none, 10), "[]");
}

TEST(PackedJson, LargeMessagesAreStoredPackedAndSmallOnesAsTheirJson) {
  auto shared = Shared({{"flow", Text("FREQ")}, {"note", Text(std::string(2048, 'n'))}});
  std::vector<Row> rows;
  // Adds one row fewer than kPackFromRows, to stay just under the threshold; a threshold of 4
  // would give rows 0 to 2.
  for (std::size_t i = 0; i + 1 < kPackFromRows; ++i) rows.emplace_back(Map{{"SF", Text(std::to_string(i))}}, shared);

  auto small = EncodeRowsForQueue(rows);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, *EncodeRowsJson(rows));

  // This row brings the count to exactly kPackFromRows, so the threshold itself already means
  // packed.
  rows.emplace_back(Map{{"SF", Text("last")}}, shared);
  auto large = EncodeRowsForQueue(rows);
  auto json = EncodeRowsJson(rows);
  ASSERT_TRUE(large && json);
  ASSERT_TRUE(IsPackedJson(*large));
  EXPECT_EQ(ReadBack(*large, 64 * 1024), *json);
  // The 2 KB field is held once, not once a row.
  EXPECT_LT(large->size() * 50, json->size()) << large->size() << " packed, " << json->size() << " as JSON";
  // The two stored forms must stay distinguishable by their bytes, since a queue message may hold
  // either.
  EXPECT_FALSE(IsPackedJson(*json));
}

TEST(PackedJson, RefusesNestingBeyondTheLimitAsTheRowsJsonDoes) {
  Value deep = Text("leaf");
  // Wraps the leaf in one Map more than kMaxJsonDepth, so the value is too deep even before the
  // row and the array around it are counted.
  for (std::size_t i = 0; i < kMaxJsonDepth + 1; ++i) deep = Value{Map{{"d", std::move(deep)}}};
  // Tries the deep value both as a shared and as an own field, since either place must be refused
  // with the same text that the rows JSON gives.
  for (bool inShared : {false, true}) {
    Row row = inShared ? Row(Map{}, Shared({{"k", deep}})) : Row(Map{{"k", deep}});
    auto packed = EncodeRowsPacked({row});
    auto json = EncodeRowsJson({row});
    ASSERT_FALSE(packed) << "shared: " << inShared;
    ASSERT_FALSE(json);
    EXPECT_EQ(packed.error().text(), json.error().text());
  }
}

struct DamageCase {
  const char* name;
  std::string bytes;
};

class DamagedPackedJson : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedPackedJson, IsRefusedAsAQueueFailure) {
  auto reader = PackedJsonReader::Open(GetParam().bytes);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), ErrorKind::kQueueFailure);
  // Only the start of the text is fixed, so the detail after it may change without breaking these
  // cases.
  EXPECT_TRUE(reader.error().text().starts_with("packed message damaged: ")) << reader.error().text();
}

std::string Packed(std::string_view rest) { return std::string(kPackedJsonMagic) + std::string(rest); }

// Some literals are split, as in "\x05" "abc", because a hex escape takes every hex digit that
// follows and would swallow the letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPackedJson,
    ::testing::Values(DamageCase{"PlainJson", R"([{"a":"1"}])"}, DamageCase{"Empty", ""},
                      DamageCase{"MagicCutShort", std::string(kPackedJsonMagic.substr(0, 4))},
                      DamageCase{"NoPieceCount", Packed("")},
                      DamageCase{"MorePiecesThanBytes", Packed("\x7f")},
                      DamageCase{"PieceCutShort", Packed("\x01\x05" "abc")},
                      DamageCase{"NumberCutShort", Packed("\x00\x80")},
                      DamageCase{"NumberTooLong", Packed(std::string(1, '\0') + std::string(11, '\xff') + "\x01")},
                      DamageCase{"StepNamesNoPiece", Packed("\x01\x01" "a" "\x03")},
                      DamageCase{"TextCutShort", Packed(std::string("\x00\x08", 2) + "abc")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackedJson, EveryCutOfAPackedMessageIsRefusedOrReadsBackAPrefix) {
  auto packed = EncodeRowsPacked(MixedRows());
  auto json = EncodeRowsJson(MixedRows());
  ASSERT_TRUE(packed && json);
  int refused = 0;
  // Stops short of the full length, so every part tried lacks at least one byte.
  for (std::size_t cut = 0; cut < packed->size(); ++cut) {
    const std::string_view part(packed->data(), cut);
    auto reader = PackedJsonReader::Open(part);
    if (!reader) {
      ++refused;
      continue;
    }
    std::string text;
    while (!reader->done()) reader->Read(text, 13);
    // A cut may still open if what remains is well formed. Its text must then be a true beginning
    // of the full JSON, never different bytes.
    EXPECT_TRUE(json->starts_with(text)) << "cut at " << cut;
  }
  // Ensures that the refusal branch was taken at least once; the empty cut alone is enough for
  // that.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace voltarine::transform
