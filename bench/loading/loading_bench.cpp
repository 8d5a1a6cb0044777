// The loader's throughput and start-up cost against a real PostgreSQL server.
//
//   loading_bench setup                     create the flow tables
//   loading_bench save ROWS SECONDS         store FREQ messages of ROWS rows
//                                           for SECONDS; prints rows/s
//   loading_bench save-files SECONDS FILE...  store the given BMRS documents
//                                           (flow from the file name, e.g.
//                                           pn-3.xml is PN), parsed and
//                                           encoded beforehand, in turn for
//                                           SECONDS; prints rows/s
//   loading_bench startup RUNS              CreateAllRawTables on a complete
//                                           database, RUNS times; prints ms
//   loading_bench save-iris RECORDS SECONDS store IRIS BOALF messages of
//                                           RECORDS records (parsed
//                                           beforehand), each with its own
//                                           message id (ledger entry), in
//                                           the iris schema's dataset table,
//                                           for SECONDS; prints rows/s
//   loading_bench save-iris-files SECONDS FILEstore IRIS messages in their
//                                           dataset tables (DatasetTables::
//                                           Store, as the iris command's
//                                           loader does), parsed beforehand,
//                                           in turn for SECONDS; FILE holds
//                                           one message a line: dataset, TAB,
//                                           source file name, TAB, message
//                                           id, TAB, the JSON body; each
//                                           store gets a message id of its
//                                           own (the ledger takes an id
//                                           once); prints rows/s
//
// The database comes from VOLTARINE_PG_HOST, _PORT, _USER, _PASSWORD and
// VOLTARINE_BENCH_DB. bench/loading/run.sh runs it beside pgbench.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "iris_bodies.h"
#include "loading/dataset_tables.h"
#include "loading/db.h"
#include "loading/bmrs_save.h"
#include "loading/schema.h"
#include "transform/iris_records.h"
#include "transform/rows_json.h"
#include "transform/bmrs_unmarshal.h"

namespace {

using voltarine::Config;
using namespace voltarine::loading;
using Clock = std::chrono::steady_clock;

// Decodes and stores one message, as the program's receiver and loader do.
voltarine::Status SaveMessageToDb(Db& db, std::string_view type, const std::vector<voltarine::transform::Row>& body) {
  auto decoded = DecodeMessage(type, body);
  if (!decoded) return voltarine::Fail(decoded.error());
  return SaveDecodedMessage(db, *decoded);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) {
    fmt::print(stderr, "{} is not set\n", name);
    std::exit(2);
  }
  return v;
}

Config BenchConfig() {
  Config c;
  c.DbHost = Env("VOLTARINE_PG_HOST");
  c.DbPort = std::stoull(Env("VOLTARINE_PG_PORT"));
  c.DbUser = Env("VOLTARINE_PG_USER");
  c.DbPassword = Env("VOLTARINE_PG_PASSWORD");
  c.DbName = Env("VOLTARINE_BENCH_DB");
  return c;
}

// A FREQ message as the loader receives it: one rows JSON array.
std::vector<voltarine::transform::Row> FreqMessage(int rows, int seq) {
  using voltarine::transform::Value;
  std::vector<voltarine::transform::Row> body;
  for (int i = 0; i < rows; ++i) {
    body.push_back({{"SF", Value{fmt::format("49.{:03d}", (seq + i) % 1000)}},
                    {"TS", Value{fmt::format("2021-06-15 14:{:02d}:{:02d}:GMT", (i / 4) % 60, (i * 15) % 60)}},
                    {"flow", Value{"FREQ"}},
                    {"messageId", Value{fmt::format("msg-{}", seq)}},
                    {"pubTs", Value{"2021-06-15 14:30:00:GMT"}},
                    {"subject", Value{"BMRS.FREQ"}}});
  }
  return body;
}

std::shared_ptr<Db> Connect() {
  auto db = ConnectToDb(BenchConfig());
  if (!db) {
    fmt::print(stderr, "connect: {}\n", db.error().text());
    std::exit(1);
  }
  return *db;
}

int Save(int rows, double seconds) {
  auto db = Connect();
  std::vector<std::vector<voltarine::transform::Row>> bodies;
  for (int i = 0; i < 64; ++i) bodies.push_back(FreqMessage(rows, i));
  auto count = [&] {
    auto r = db->Exec("SELECT count(*) FROM \"FREQ\"");
    return r ? std::stol(r->rows.at(0).at(0)) : -1;
  };
  const long before = count();
  long messages = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    auto s = SaveMessageToDb(*db, "FREQ", bodies[static_cast<std::size_t>(messages % 64)]);
    if (!s) {
      fmt::print(stderr, "save: {}\n", s.error().text());
      return 1;
    }
    ++messages;
    now = Clock::now();
  } while (now < until);
  const double took = std::chrono::duration<double>(now - start).count();
  // Every row counted was stored.
  if (const long stored = count() - before; stored != messages * rows) {
    fmt::print(stderr, "stored {} rows, expected {}\n", stored, messages * rows);
    return 1;
  }
  fmt::print("result {:.1f}\n", static_cast<double>(messages) * rows / took);
  return 0;
}

struct Payload {
  std::string flow;
  std::vector<voltarine::transform::Row> body;
  long rows = 0;
};

// A document as the program would store it: parsed (and encoded as the rows
// JSON, whose failure the program would quarantine).
Payload LoadDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    fmt::print(stderr, "{}: cannot read\n", path);
    std::exit(1);
  }
  std::string flow = std::filesystem::path(path).filename().string();
  flow = flow.substr(0, flow.find('-'));
  std::transform(flow.begin(), flow.end(), flow.begin(), [](unsigned char c) { return std::toupper(c); });
  auto message = std::make_shared<voltarine::bmrs::Message>();
  message->headers = {{"type", flow}, {"timestamp", "1623924930000"}};
  message->body = text.str();
  auto parsed = voltarine::transform::UnmarshalElexonData(message);
  auto json = parsed ? voltarine::transform::EncodeRowsJson(parsed->Body)
                     : voltarine::Result<std::string>(voltarine::Fail(parsed.error()));
  if (!json) {
    fmt::print(stderr, "{}: {}\n", path, json.error().text());
    std::exit(1);
  }
  const long count = static_cast<long>(parsed->Body.size());
  return Payload{flow, std::move(parsed->Body), count};
}

// The loader alone on the very messages a run of the whole program stores.
int SaveFiles(double seconds, const std::vector<std::string>& paths) {
  auto db = Connect();
  std::vector<Payload> payloads;
  for (const auto& path : paths) payloads.push_back(LoadDocument(path));
  long messages = 0, rows = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    const Payload& p = payloads[static_cast<std::size_t>(messages) % payloads.size()];
    if (auto s = SaveMessageToDb(*db, p.flow, p.body); !s) {
      fmt::print(stderr, "save {}: {}\n", p.flow, s.error().text());
      return 1;
    }
    ++messages;
    rows += p.rows;
    now = Clock::now();
  } while (now < until);
  const double took = std::chrono::duration<double>(now - start).count();
  fmt::print("result {:.1f}\nmessages {:.1f}\n", static_cast<double>(rows) / took,
             static_cast<double>(messages) / took);
  return 0;
}

// One line of a save-iris file, parsed as the program's receiver does.
voltarine::loading::DatasetMessage ParseIrisLine(const std::string& line, std::size_t number) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t tab = line.find('\t', from);
    if (tab == std::string::npos) break;
    parts.push_back(line.substr(from, tab - from));
    from = tab + 1;
  }
  if (parts.size() != 3) {
    fmt::print(stderr, "line {}: expected dataset, source file, message id and body\n", number);
    std::exit(1);
  }
  auto records = voltarine::transform::ParseIrisRecords(std::string_view(line).substr(from));
  if (!records) {
    fmt::print(stderr, "line {}: {}\n", number, records.error().text());
    std::exit(1);
  }
  return DatasetMessage{.dataset = parts[0], .messageId = parts[2], .sourceFile = parts[1],
                        .records = std::move(*records)};
}

long LedgerEntries(Db& db) {
  auto r = db.Exec("SELECT count(*) FROM voltarine_ingested");
  return r ? std::stol(r->rows.at(0).at(0)) : -1;
}

// The iris command's loader alone on the very messages of a backlog.
int SaveIrisFiles(double seconds, const std::string& path) {
  auto db = Connect();
  DatasetTables tables(db);
  if (auto s = tables.EnsureSchema(); !s) {
    fmt::print(stderr, "schema: {}\n", s.error().text());
    return 1;
  }
  std::vector<DatasetMessage> messages;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) messages.push_back(ParseIrisLine(line, messages.size() + 1));
  if (messages.empty()) {
    fmt::print(stderr, "{}: no messages\n", path);
    return 1;
  }
  const std::string run = fmt::format("{}", Clock::now().time_since_epoch().count());
  const long before = LedgerEntries(*db);
  long stored = 0, rows = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    DatasetMessage& m = messages[static_cast<std::size_t>(stored) % messages.size()];
    const std::string id = m.messageId;
    m.messageId = fmt::format("{}-{}-{}", id, run, stored);
    auto report = tables.Store(m);
    m.messageId = id;
    if (!report) {
      fmt::print(stderr, "store {}: {}\n", m.dataset, report.error().text());
      return 1;
    }
    ++stored;
    rows += static_cast<long>(report->rowsStored);
    now = Clock::now();
  } while (now < until);
  const double took = std::chrono::duration<double>(now - start).count();
  if (const long entries = LedgerEntries(*db) - before; entries != stored) {
    fmt::print(stderr, "{} ledger entries for {} messages stored\n", entries, stored);
    return 1;
  }
  fmt::print("result {:.1f}\nmessages {:.1f}\n", static_cast<double>(rows) / took,
             static_cast<double>(stored) / took);
  return 0;
}

int Startup(int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto db = Connect();  // a fresh handle: statements are prepared as at a real start
    const auto start = Clock::now();
    auto s = CreateAllRawTables(*db);
    const auto took = Clock::now() - start;
    if (!s) {
      fmt::print(stderr, "create: {}\n", s.error().text());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("result {:.1f}\n", ms[ms.size() / 2]);
  return 0;
}

// The IRIS loader: DatasetTables::Store, one transaction per message with
// its ledger entry. The table is made by a first message before the clock
// starts, as it is once in the life of a database.
int SaveIris(int records, double seconds) {
  auto db = Connect();
  DatasetTables tables(db);
  if (auto s = tables.EnsureSchema(); !s) {
    fmt::print(stderr, "schema: {}\n", s.error().text());
    return 1;
  }
  std::vector<std::vector<voltarine::transform::IrisRecord>> bodies;
  for (int i = 0; i < 64; ++i) {
    bodies.push_back(voltarine::transform::ParseIrisRecords(voltarine::bench::BoalfBody(records, i)).value());
  }
  const std::string run = fmt::format("{}-{}", getpid(), Clock::now().time_since_epoch().count());
  DatasetMessage message{"BOALF", "", "BOALF_202406011035_1.json", {}};
  long messages = 0;
  auto store = [&] {
    message.messageId = fmt::format("{}-{}", run, messages);
    message.records = bodies[static_cast<std::size_t>(messages % 64)];
    auto s = tables.Store(message);
    if (!s) fmt::print(stderr, "store: {}\n", s.error().text());
    ++messages;
    return s.has_value();
  };
  if (!store()) return 1;
  messages = 1;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  long timed = 0;
  do {
    if (!store()) return 1;
    ++timed;
    now = Clock::now();
  } while (now < until);
  const double took = std::chrono::duration<double>(now - start).count();
  fmt::print("result {:.1f}\nmessages {:.1f}\n", static_cast<double>(timed) * records / took,
             static_cast<double>(timed) / took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "setup") {
    auto db = Connect();
    auto s = CreateAllRawTables(*db);
    if (!s) {
      fmt::print(stderr, "create: {}\n", s.error().text());
      return 1;
    }
    return 0;
  }
  if (mode == "save" && argc == 4) return Save(std::atoi(argv[2]), std::atof(argv[3]));
  if (mode == "save-files" && argc >= 4) {
    return SaveFiles(std::atof(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  }
  if (mode == "startup" && argc == 3) return Startup(std::atoi(argv[2]));
  if (mode == "save-iris" && argc == 4) return SaveIris(std::atoi(argv[2]), std::atof(argv[3]));
  if (mode == "save-iris-files" && argc == 4) return SaveIrisFiles(std::atof(argv[2]), argv[3]);
  fmt::print(stderr,
             "usage: loading_bench setup | save ROWS SECONDS | save-files SECONDS FILE... | startup RUNS | "
             "save-iris RECORDS SECONDS | save-iris-files SECONDS FILE\n");
  return 2;
}
