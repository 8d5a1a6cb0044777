// Peak resident memory while the receiver handles one large message: parse
// into rows, encode the rows JSON, decode the records for the database (as
// app/pipeline's PrepareParsed does), one message per process.
//
//   message_memory_bench ROWS SHARED_BYTES [FLOW]
//
// The message is a FREQ document (or another two-field flow given) with one
// msg holding a shared field of SHARED_BYTES and ROWS rows. Prints the
// document's size, the JSON's size, VmRSS after each step and the peak
// (VmHWM) above the resident memory before the message was built, in MB.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bmrs/message.h"
#include "loading/save.h"
#include "transform/rows_json.h"
#include "transform/unmarshal.h"

namespace {

using namespace voltarine;

// A field of /proc/self/status in kB.
long StatusKb(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

std::string FreqDocument(long rows, long sharedBytes) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msgGrp>\n  <flow>FREQ</flow>\n"
                    "  <pubTs>2021-06-15 14:31:02:GMT</pubTs>\n  <msg>\n    <note>";
  xml.append(static_cast<std::size_t>(sharedBytes), 'n');
  xml += "</note>\n";
  for (long i = 0; i < rows; ++i) {
    xml += fmt::format("    <row><TS>2021-06-15 14:{:02}:{:02}:GMT</TS><SF>50.{:03}</SF></row>\n", i / 60 % 60,
                       i % 60, i % 1000);
  }
  return xml + "  </msg>\n</msgGrp>\n";
}

// The database's records, by whichever decoder this build has: from the
// parsed rows, or (before the one pass) from their JSON.
template <typename Rows, typename Json>
auto Decode(std::string_view type, const Rows& rows, const Json& json) {
  if constexpr (requires(std::string_view t, const Rows& r) { loading::DecodeMessage(t, r); }) {
    return loading::DecodeMessage(type, rows);
  } else {
    return loading::DecodeMessage(type, json);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: message_memory_bench ROWS SHARED_BYTES\n");
    return 2;
  }
  const long rows = std::stol(argv[1]);
  const long shared = std::stol(argv[2]);
  const long base = StatusKb("VmRSS:");
  auto raw = std::make_shared<bmrs::Message>();
  raw->body = FreqDocument(rows, shared);
  raw->headers = {{"message-id", "ID:mem-1"}, {"type", "FREQ"}, {"timestamp", "1623767415123"}};
  const long withDocument = StatusKb("VmRSS:");

  auto parsed = transform::UnmarshalElexonData(raw);
  if (!parsed) return fmt::print(stderr, "{}\n", parsed.error().text()), 1;
  const long afterParse = StatusKb("VmRSS:");
  auto json = transform::EncodeRowsJson(parsed->Body);
  if (!json) return fmt::print(stderr, "{}\n", json.error().text()), 1;
  const long afterEncode = StatusKb("VmRSS:");
  auto decoded = Decode("FREQ", parsed->Body, *json);
  if (!decoded) return fmt::print(stderr, "{}\n", decoded.error().text()), 1;
  const long afterDecode = StatusKb("VmRSS:");
  const long peak = StatusKb("VmHWM:");
  const double docMb = static_cast<double>(raw->body.size()) / 1048576.0;
  fmt::print("document {:.2f} MB, {} rows, shared {} B; JSON {:.1f} MB; decoded rows {}\n", docMb, rows, shared,
             static_cast<double>(json->size()) / 1048576.0, decoded->rows.size());
  fmt::print("RSS above start, MB: document {:.1f}, parsed {:.1f}, encoded {:.1f}, decoded {:.1f}; peak {:.1f} "
             "({:.1f}x the document)\n",
             Mb(withDocument - base), Mb(afterParse - base), Mb(afterEncode - base), Mb(afterDecode - base),
             Mb(peak - base), Mb(peak - base) / docMb);
  return 0;
}
