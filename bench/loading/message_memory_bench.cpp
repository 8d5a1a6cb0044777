// Peak resident memory while the program handles one large message, one
// message per process, by the program's own steps:
//   - parse: the XML document into rows (UnmarshalElexonData);
//   - prepare: the receiver's work (app's PrepareParsed): the payload for the
//     subscriber queue and the records for the database, the rows freed;
//   - queue: the payload appended to a real subscriber queue (LevelDB, in a
//     temporary folder) for one subscriber, and taken back as the message
//     server takes it;
//   - serve: what the server writes to a subscriber: the stored bytes as
//     they are, or a packed payload read back as the rows JSON in the
//     server's 256 KiB parts.
//
//   message_memory_bench ROWS SHARED_BYTES
//
// The message is a FREQ document with one msg holding a shared field of
// SHARED_BYTES and ROWS rows. Prints the sizes, VmRSS after each step and
// the peak (VmHWM) above the resident memory before the document was built,
// in MB, and the peak as a multiple of the document's size.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bmrs/bmrs_feed.h"
#include "bmrs/message.h"
#include "distribution/queue.h"
#include "transform/bmrs_unmarshal.h"
#if __has_include("transform/packed_json.h")
#include "transform/packed_json.h"
#define VOLTARINE_HAS_PACKED_JSON 1
#endif

namespace {

using namespace voltarine;
namespace fs = std::filesystem;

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

// Appends payload to a fresh queue in folder for one subscriber and takes
// it back as the message server does.
Result<std::string> ThroughTheQueue(const fs::path& folder, const std::string& payload) {
  ::setenv("HOME", folder.c_str(), 1);
  std::stop_source stop;
  auto queue = distribution::NewQueue(stop.get_token(), "Memory", {"FREQ"});
  if (!queue) return std::unexpected(queue.error());
  if (auto s = (*queue)->Open(); !s) return std::unexpected(s.error());
  if (auto s = (*queue)->Subscribe("mem", {"FREQ"}); !s) return std::unexpected(s.error());
  if (auto s = (*queue)->Enqueue("FREQ", payload, "ID:mem-1"); !s) return std::unexpected(s.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((*queue)->HasPending("mem") != true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the fan-out runs on the queue's thread
  }
  Result<std::string> stored = (*queue)->DequeuePayload("mem");
  (void)(*queue)->Close();
  return stored;
}

// The bytes a subscriber is sent, counted as the server produces them.
std::size_t Serve(const std::string& stored) {
#ifdef VOLTARINE_HAS_PACKED_JSON
  if (transform::IsPackedJson(stored)) {
    auto reader = transform::PackedJsonReader::Open(stored);
    if (!reader) return 0;
    std::string part;
    std::size_t sent = 0;
    while (!reader->done()) {
      part.clear();
      sent += reader->Read(part, 256 * 1024);
    }
    return sent;
  }
#endif
  return stored.size();  // written from the stored bytes themselves
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: message_memory_bench ROWS SHARED_BYTES\n");
    return 2;
  }
  const long rows = std::stol(argv[1]);
  const long shared = std::stol(argv[2]);
  const fs::path folder = fs::temp_directory_path() / fmt::format("voltarine-memory-{}", ::getpid());
  fs::create_directories(folder);

  const long base = StatusKb("VmRSS:");
  auto raw = std::make_shared<bmrs::Message>();
  raw->body = FreqDocument(rows, shared);
  raw->headers = {{"message-id", "ID:mem-1"}, {"type", "FREQ"}, {"timestamp", "1623767415123"}};
  const long withDocument = StatusKb("VmRSS:");

  auto parsed = transform::UnmarshalElexonData(raw);
  if (!parsed) return fmt::print(stderr, "{}\n", parsed.error().text()), 1;
  const long afterParse = StatusKb("VmRSS:");
  ingest::ParsedMessage prepared = bmrs::PrepareParsed(std::move(*parsed));
  if (prepared.Rejection) return fmt::print(stderr, "{}\n", prepared.Rejection->text()), 1;
  const long afterPrepare = StatusKb("VmRSS:");
  const std::size_t payloadBytes = prepared.Payload.size();
  Result<std::string> stored = ThroughTheQueue(folder, prepared.Payload);
  if (!stored) return fmt::print(stderr, "{}\n", stored.error().text()), 1;
  const long afterQueue = StatusKb("VmRSS:");
  const std::size_t sent = Serve(*stored);
  const long afterServe = StatusKb("VmRSS:");
  const long peak = StatusKb("VmHWM:");
  fs::remove_all(folder);

  const double docMb = static_cast<double>(raw->body.size()) / 1048576.0;
  fmt::print("document {:.2f} MB, {} rows, shared {} B; payload stored {:.1f} MB, sent {:.1f} MB; records {}\n",
             docMb, rows, shared, static_cast<double>(payloadBytes) / 1048576.0,
             static_cast<double>(sent) / 1048576.0, std::get<loading::DecodedMessage>(prepared.Rows).rows.size());
  fmt::print("RSS above start, MB: document {:.1f}, parsed {:.1f}, prepared {:.1f}, queued {:.1f}, served {:.1f}; "
             "peak {:.1f} ({:.1f}x the document)\n",
             Mb(withDocument - base), Mb(afterParse - base), Mb(afterPrepare - base), Mb(afterQueue - base),
             Mb(afterServe - base), Mb(peak - base), Mb(peak - base) / docMb);
  return 0;
}
