// What the parser gives for a fixed corpus, written out so that two builds
// can be compared byte for byte: for each document, the rows JSON (or the
// parse error), the packed form the queue stores, and the database values of
// its flow's records (or the decode error that sends it to quarantine).
//
//   rows_json_dump [FILE.xml ...] > out
//
// The corpus: the documents of BM_AllFlowsSideBySide (10 of each of the 59
// flows, seed 2026), 10 more of each flow generated with faults (odd values,
// keys in other cases, repeated fields, nested elements, attributes), then
// the named files. Each record is a line naming it, then the outputs with
// their lengths.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bmrs/message.h"
#include "loading/bmrs_catalogue.h"
#include "loading/bmrs_save.h"
#include "support/flow_documents.h"
#include "transform/bmrs_unmarshal.h"
#include "transform/packed_json.h"
#include "transform/rows_json.h"

namespace voltarine {
namespace {

void put(std::string_view label, std::string_view bytes) {
  std::cout << label << ' ' << bytes.size() << '\n' << bytes << '\n';
}

void dump(std::string_view name, std::string body, std::string_view type) {
  auto m = std::make_shared<bmrs::Message>();
  m->body = std::move(body);
  m->headers = {{"message-id", "ID:bmrs-1"}, {"type", std::string(type)}, {"timestamp", "1623767415123"}};
  std::cout << "== " << name << '\n';
  auto msg = transform::UnmarshalElexonData(m);
  if (!msg) {
    put("parse-error", msg.error().text());
    return;
  }
  auto json = transform::EncodeRowsJson(msg->Body);
  put("json", json ? *json : "error: " + json.error().text());
  auto packed = transform::EncodeRowsPacked(msg->Body);
  put("packed", packed ? *packed : "error: " + packed.error().text());
  auto decoded = loading::DecodeMessage(type, msg->Body);
  if (!decoded) {
    put("decode-error", decoded.error().text());
    return;
  }
  std::string records;
  for (const loading::DecodedRow& row : decoded->rows) {
    for (const std::string& v : row.values) records += v + '\x1F';
    records += '\x1E';
  }
  put("records", records);
}

}  // namespace
}  // namespace voltarine

int main(int argc, char** argv) {
  using namespace voltarine;
  for (const bool faults : {false, true}) {
    testing::FlowDocuments generate(faults ? 2027 : 2026, faults);
    for (int round = 0; round < 10; ++round) {
      for (const loading::FlowRecord& flow : loading::Catalogue()) {
        const std::string name = std::string(faults ? "faults/" : "") + flow.name + "/" + std::to_string(round);
        dump(name, generate.Document(flow, generate.MixedSize()), flow.name);
      }
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The flow is the file's name up to the first '.' or '-', upper-cased.
    std::string base = argv[i];
    base = base.substr(base.find_last_of('/') + 1);
    base = base.substr(0, base.find_first_of(".-"));
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    dump(argv[i], std::move(body), base);
  }
  return 0;
}
