// The program decodes a message's parsed rows for the database; subscribers
// get the same rows as JSON. Decoding either must give the same records and
// the same errors: over the fuzz corpus, the test fixtures, the end-to-end
// messages and generated documents of every flow (with faults). The queue
// may hold the JSON packed: read back, it must be the JSON's exact bytes.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bmrs/message.h"
#include "loading/bmrs_catalogue.h"
#include "loading/rows_json_decoder.h"
#include "loading/bmrs_save.h"
#include "support/flow_documents.h"
#include "transform/packed_json.h"
#include "transform/rows_json.h"
#include "transform/bmrs_unmarshal.h"

namespace voltarine::loading {
namespace {

namespace fs = std::filesystem;

struct Document {
  std::string name;
  std::string xml;
  std::vector<std::string> flows;  // the flows to decode it as
};

// What both ways of decoding a message give, and how often they agreed.
struct Tally {
  int decoded = 0;
  int refused = 0;
};

std::vector<std::string> AllFlows() { return FlowNames(); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files of a folder, each decoded as every flow. A fuzz input may start
// with "#<timestamp>\n"; only its document is used here.
std::vector<Document> FolderDocuments(const fs::path& folder) {
  std::vector<Document> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string xml = ReadFile(entry.path());
    if (xml.starts_with('#')) xml.erase(0, std::min(xml.size(), xml.find('\n') + 1));
    out.push_back({entry.path().string(), std::move(xml), AllFlows()});
  }
  return out;
}

std::vector<Document> GeneratedDocuments() {
  std::vector<Document> out;
  testing::FlowDocuments clean(7), faulty(11, true);
  for (const FlowRecord& flow : Catalogue()) {
    for (int i = 0; i < 4; ++i) {
      out.push_back({flow.name + " clean " + std::to_string(i), clean.Document(flow, clean.MixedSize()), {flow.name}});
      out.push_back({flow.name + " faulty " + std::to_string(i), faulty.Document(flow, faulty.MixedSize()), {flow.name}});
    }
  }
  return out;
}

// Decodes the document's rows both ways as each of its flows; message ids
// with bytes that are not UTF-8 must read back alike too.
void ExpectSameDecoding(const Document& doc, Tally& tally) {
  for (const char* id : {"ID:bmrs-1", "ID:\xff\xfe-\xc3"}) {
    auto raw = std::make_shared<bmrs::Message>();
    raw->body = doc.xml;
    raw->headers = {{"message-id", id}, {"type", "X"}, {"timestamp", "1623767415123"}};
    auto parsed = transform::UnmarshalElexonData(raw);
    if (!parsed) continue;  // refused before decoding
    auto json = transform::EncodeRowsJson(parsed->Body);
    if (!json) continue;
    for (const std::string& flow : doc.flows) {
      auto fromRows = DecodeMessage(flow, parsed->Body);
      auto fromJson = DecodeMessage(flow, std::string_view(*json));
      ASSERT_EQ(fromRows.has_value(), fromJson.has_value())
          << doc.name << " as " << flow << ": " << (fromRows ? fromJson.error() : fromRows.error()).text();
      if (!fromRows) {
        EXPECT_EQ(fromRows.error().text(), fromJson.error().text()) << doc.name << " as " << flow;
        EXPECT_EQ(fromRows.error().kind(), fromJson.error().kind()) << doc.name << " as " << flow;
        ++tally.refused;
        continue;
      }
      ASSERT_EQ(fromRows->rows.size(), fromJson->rows.size()) << doc.name << " as " << flow;
      for (std::size_t r = 0; r < fromRows->rows.size(); ++r) {
        EXPECT_EQ(fromRows->rows[r].values, fromJson->rows[r].values) << doc.name << " as " << flow << " row " << r;
      }
      ++tally.decoded;
    }
  }
}

// Packs the document's rows and reads them back in parts of a few sizes.
void ExpectPackedReadsBack(const Document& doc, Tally& tally) {
  auto raw = std::make_shared<bmrs::Message>();
  raw->body = doc.xml;
  raw->headers = {{"message-id", "ID:bmrs-1"}, {"type", "X"}, {"timestamp", "1623767415123"}};
  auto parsed = transform::UnmarshalElexonData(raw);
  if (!parsed) return;
  auto json = transform::EncodeRowsJson(parsed->Body);
  auto packed = transform::EncodeRowsPacked(parsed->Body);
  ASSERT_EQ(json.has_value(), packed.has_value()) << doc.name;
  if (!json) {
    ++tally.refused;
    return;
  }
  for (std::size_t part : {1, 5, 4096}) {
    auto reader = transform::PackedJsonReader::Open(*packed);
    ASSERT_TRUE(reader) << doc.name << ": " << reader.error().text();
    std::string text;
    while (!reader->done()) reader->Read(text, part);
    ASSERT_EQ(text, *json) << doc.name << " read " << part << " bytes at a time";
  }
  ++tally.decoded;
}

struct Source {
  const char* name;
  std::vector<Document> (*documents)();
  int minDecoded;  // each source must exercise both outcomes
  int minRefused;
};

class SameRecordsAndErrors : public ::testing::TestWithParam<Source> {};

TEST_P(SameRecordsAndErrors, FromParsedRowsAsFromTheirJson) {
  Tally tally;
  for (const Document& doc : GetParam().documents()) ExpectSameDecoding(doc, tally);
  EXPECT_GE(tally.decoded, GetParam().minDecoded);
  EXPECT_GE(tally.refused, GetParam().minRefused);
}

TEST_P(SameRecordsAndErrors, PackedForTheQueueReadsBackAsTheirJson) {
  Tally tally;
  for (const Document& doc : GetParam().documents()) ExpectPackedReadsBack(doc, tally);
  EXPECT_GT(tally.decoded, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Corpora, SameRecordsAndErrors,
    ::testing::Values(
        Source{"FuzzCorpus", [] { return FolderDocuments(VOLTARINE_FUZZ_CORPUS); }, 50, 10},
        Source{"TransformFixtures", [] { return FolderDocuments(VOLTARINE_TRANSFORM_FIXTURES); }, 50, 10},
        Source{"EndToEndMessages", [] { return FolderDocuments(VOLTARINE_E2E_MESSAGES); }, 50, 1},
        Source{"GeneratedEveryFlow", GeneratedDocuments, 59 * 2, 59}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voltarine::loading
