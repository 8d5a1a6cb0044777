// The flow catalogue and what derives from it, without a database.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "loading/bmrs_catalogue.h"

namespace voltarine::loading {
namespace {

// These totals pin the whole table: a field added, dropped or given another kind changes at least
// one of the counts below and has to be entered here too.
TEST(Catalogue, HoldsTheFiftyNineFlowsAndTheirFieldCountsByKind) {
  const auto& flows = Catalogue();
  ASSERT_EQ(flows.size(), 59u);
  std::map<FieldKind, int> kinds;
  int total = 0;
  for (const FlowRecord& r : flows) {
    // Seven common fields precede the flow's own.
    ASSERT_GE(r.fields.size(), 8u) << r.name;
    // Index 7 is the first field of the flow's own, so the common fields do not count towards the
    // totals.
    for (std::size_t i = 7; i < r.fields.size(); ++i) {
      ++kinds[r.fields[i].kind];
      ++total;
    }
  }
  // The four kinds below add up to this total (52 + 97 + 108 + 68 = 325), so none of a flow's own
  // fields can be of another kind, such as Identity.
  EXPECT_EQ(total, 325);
  EXPECT_EQ(kinds[FieldKind::Text], 52);
  EXPECT_EQ(kinds[FieldKind::Integer], 97);
  EXPECT_EQ(kinds[FieldKind::Decimal], 108);
  EXPECT_EQ(kinds[FieldKind::Timestamp], 68);
}

TEST(Catalogue, NamesAreUniqueInAscendingByteOrderAndMatchFlowNames) {
  const auto& names = FlowNames();
  ASSERT_EQ(names.size(), 59u);
  EXPECT_EQ(names.front(), "BOALF");
  EXPECT_EQ(names.back(), "WINDFOR");
  // Strictly less, so a repeated name fails here as well as a misplaced one.
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]);
  ASSERT_EQ(Catalogue().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(Catalogue()[i].name, names[i]);
    // Compares addresses: the lookup must hand back the catalogue's own element, not a copy, and
    // Catalogue() must return the same storage at each call.
    EXPECT_EQ(FindFlow(names[i]), &Catalogue()[i]);
  }
}

TEST(Catalogue, LookupIsExactAndCaseSensitive) {
  EXPECT_NE(FindFlow("FREQ"), nullptr);
  EXPECT_EQ(FindFlow("freq"), nullptr);
  EXPECT_EQ(FindFlow("FREQ "), nullptr);
  EXPECT_EQ(FindFlow(""), nullptr);
  ASSERT_NE(FindFlow("OCNMFD2"), nullptr);
  EXPECT_EQ(FindFlow("OCNMFD2")->name, "OCNMFD2");
}

// One text per field, so a single comparison of vectors checks names, types, order and number of
// columns together.
std::vector<std::string> Columns(const FlowRecord& r) {
  std::vector<std::string> out;
  for (const Field& f : r.fields) out.push_back(f.column + " " + std::string(ColumnType(f.kind)));
  return out;
}

TEST(Catalogue, FreqRecordHasNineColumnsWithTheirTypes) {
  const FlowRecord* freq = FindFlow("FREQ");
  ASSERT_NE(freq, nullptr);
  EXPECT_EQ(Columns(*freq), (std::vector<std::string>{
                                "id BIGINT NOT NULL GENERATED ALWAYS AS IDENTITY",
                                "CreatedAt timestamptz", "UpdatedAt timestamptz", "MessageType text",
                                "PubTs text", "MessageId text", "subject text", "TS text", "SF decimal"}));
  // A field has three names that may differ: this one is "Subject" in code but "subject" as column
  // and JSON key, while MessageType is read from the key "flow".
  EXPECT_EQ(freq->fields[6].name, "Subject");
  EXPECT_EQ(freq->fields[6].jsonKey, "subject");
  EXPECT_EQ(freq->fields[3].jsonKey, "flow");
  EXPECT_EQ(freq->fields[4].jsonKey, "pubTs");
  EXPECT_EQ(freq->fields[5].jsonKey, "messageId");
}

TEST(Catalogue, KeepsTheRecordsOwnFieldOrderAndPerFlowKinds) {
  auto codes = [](std::string_view flow) {
    std::vector<std::string> out;
    const FlowRecord* r = FindFlow(flow);
    // An unknown flow gives an empty list, which then fails the comparison.
    for (std::size_t i = 7; r && i < r->fields.size(); ++i) out.push_back(r->fields[i].name);
    return out;
  };
  // The expected order is not sorted (A11 comes before A3): sorting the fields would move the
  // columns and the insert's parameters.
  EXPECT_EQ(codes("NETBSAD"),
            (std::vector<std::string>{"SD", "SP", "A7", "A8", "A11", "A3", "A9", "A10", "A12", "A6"}));
  EXPECT_EQ(codes("FOU2T52W"), (std::vector<std::string>{"WN", "CY", "TP", "NR", "FT", "OU"}));
  EXPECT_EQ(codes("DISPTAV")[7], "BV");
  auto kind = [](std::string_view flow, std::string_view code) {
    for (const Field& f : FindFlow(flow)->fields) {
      if (f.name == code) return f.kind;
    }
    // No expectation below asks for Identity, so a code the flow lacks shows up as a failure.
    return FieldKind::Identity;
  };
  // The same code can differ in kind from flow to flow: TS is text in FUELINST but a timestamp in
  // BOALF, so a kind cannot be looked up by code alone.
  EXPECT_EQ(kind("FUELINST", "TS"), FieldKind::Text);
  EXPECT_EQ(kind("BOALF", "TS"), FieldKind::Timestamp);
  EXPECT_EQ(kind("FUELHH", "SD"), FieldKind::Text);
  EXPECT_EQ(kind("SYSWARN", "TP"), FieldKind::Text);
  EXPECT_EQ(kind("WINDFOR", "TP"), FieldKind::Timestamp);
}

// Parameter $n takes field n, counting id as field 0; id itself is left out because the column is
// GENERATED ALWAYS and PostgreSQL refuses an explicit value for it. CreatedAt is missing from the
// update list, so a conflict would keep the first creation time.
TEST(Catalogue, InsertWritesEveryColumnButIdAndUpsertsOnId) {
  EXPECT_EQ(FindFlow("FREQ")->insertSql,
            "INSERT INTO \"FREQ\" (\"CreatedAt\", \"UpdatedAt\", \"MessageType\", \"PubTs\", "
            "\"MessageId\", \"subject\", \"TS\", \"SF\") VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
            "ON CONFLICT (\"id\") DO UPDATE SET \"UpdatedAt\" = EXCLUDED.\"UpdatedAt\", "
            "\"MessageType\" = EXCLUDED.\"MessageType\", \"PubTs\" = EXCLUDED.\"PubTs\", "
            "\"MessageId\" = EXCLUDED.\"MessageId\", \"subject\" = EXCLUDED.\"subject\", "
            "\"TS\" = EXCLUDED.\"TS\", \"SF\" = EXCLUDED.\"SF\"");
}

TEST(Catalogue, QuoteIdentDoublesEmbeddedQuotes) {
  EXPECT_EQ(QuoteIdent("FREQ"), "\"FREQ\"");
  EXPECT_EQ(QuoteIdent("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace voltarine::loading
