// Message parsing speed: parsing plus rows JSON encoding of typical BMRS
// messages (1-5 KB), side by side with expat alone (empty handlers) on the
// same documents, so the ratio of the two is what matters.
//
//   build/bench/transform/transform_bench --benchmark_repetitions=5 \
//     --benchmark_report_aggregates_only=true
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <expat.h>
#include <fmt/format.h>

#include "bmrs/message.h"
#include "iris_bodies.h"
#include "loading/bmrs_catalogue.h"
#include "support/flow_documents.h"
#include "transform/iris_records.h"
#include "transform/rows_json.h"
#include "transform/bmrs_unmarshal.h"
#include "transform/bmrs_xml_reader.h"

namespace voltarine::transform {
namespace {

std::string header(const char* flow) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msgGrp>\n  <flow>{}</flow>\n"
                     "  <pubTs>2021-06-15 14:31:02:GMT</pubTs>\n",
                     flow);
}

// FREQ: one msg, many two-field rows.
std::string freq(int rows) {
  std::string s = header("FREQ") + "  <msg>\n";
  for (int i = 0; i < rows; ++i) {
    s += fmt::format("    <row>\n      <TS>2021-06-15 14:{:02}:{:02}:GMT</TS>\n      <SF>50.{:03}</SF>\n    </row>\n",
                     i / 60 % 60, i % 60, 100 + i * 7 % 900);
  }
  return s + "  </msg>\n</msgGrp>\n";
}

// BOALF: one msg per unit, rows of acceptances with repeated TS/VA points.
std::string boalf(int units, int rows) {
  std::string s = header("BOALF");
  for (int u = 0; u < units; ++u) {
    s += fmt::format("  <msg>\n    <bmUnitID>T_DRAXX-{}</bmUnitID>\n", u + 1);
    for (int i = 0; i < rows; ++i) {
      s += fmt::format(
          "    <row>\n      <NK>{}</NK>\n      <SO>T</SO>\n      <PF>F</PF>\n"
          "      <TA>2021-06-15 14:29:00:GMT</TA>\n      <AD>F</AD>\n"
          "      <TS>2021-06-15 14:35:00:GMT</TS>\n      <VA>{}.000</VA>\n"
          "      <TS>2021-06-15 15:00:00:GMT</TS>\n      <VA>{}.000</VA>\n    </row>\n",
          87321 + u * 10 + i, 600 + i, 645 + i);
    }
    s += "  </msg>\n";
  }
  return s + "</msgGrp>\n";
}

// PN: msgs with attributes and per-row settlement fields.
std::string pn(int units, int rows) {
  std::string s = header("PN");
  for (int u = 0; u < units; ++u) {
    s += fmt::format("  <msg region=\"north\">\n    <bmUnitID>E_ABC-{}</bmUnitID>\n", u + 1);
    for (int i = 0; i < rows; ++i) {
      s += fmt::format(
          "    <row SD=\"2021-06-15\" SP=\"{}\">\n      <TS>2021-06-15 14:{:02}:00:GMT</TS>\n"
          "      <VP unit=\"MW\">{}.5</VP>\n    </row>\n",
          29 + i, i % 60, 10 + i);
    }
    s += "  </msg>\n";
  }
  return s + "</msgGrp>\n";
}

struct Corpus {
  std::vector<std::shared_ptr<const bmrs::Message>> messages;
  std::int64_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    // Typical messages of 1-5 KB.
    for (std::string body : {freq(13), freq(50), boalf(1, 3), boalf(2, 5), boalf(3, 4), pn(1, 8), pn(3, 8),
                             pn(2, 5)}) {
      auto m = std::make_shared<bmrs::Message>();
      m->body = std::move(body);
      m->headers = {{"message-id", "ID:bmrs-1"}, {"type", "BOALF"}, {"timestamp", "1623767415123"}};
      out.bytes += static_cast<std::int64_t>(m->body.size());
      out.messages.push_back(std::move(m));
    }
    return out;
  }();
  return c;
}

void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}
void XMLCALL noText(void*, const XML_Char*, int) {}

// expat alone: the same parser set-up as the reader, handlers that do nothing.
void BM_ExpatEmptyHandlers(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      XML_Parser p = XML_ParserCreateNS(nullptr, '\xFF');
      XML_SetElementHandler(p, noStart, noEnd);
      XML_SetCharacterDataHandler(p, noText);
      auto status = XML_Parse(p, m->body.data(), static_cast<int>(m->body.size()), 1);
      benchmark::DoNotOptimize(status);
      XML_ParserFree(p);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}
BENCHMARK(BM_ExpatEmptyHandlers);

void BM_ReadXml(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      auto doc = ReadXml(m->body);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}
BENCHMARK(BM_ReadXml);

// What the pipeline does per message: parse into rows, encode the rows JSON.
void BM_ParseAndEncode(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      auto msg = UnmarshalElexonData(m);
      if (!msg) {
        state.SkipWithError(msg.error().text().c_str());
        return;
      }
      auto json = EncodeRowsJson(msg->Body);
      benchmark::DoNotOptimize(json);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}
BENCHMARK(BM_ParseAndEncode);

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both in one loop, alternating pass by pass on the same documents, each
// timed by this thread's CPU clock: noise from other work on the machine
// then falls on both alike, and the ratio is the figure to read.
void BM_SideBySide(benchmark::State& state) {
  const Corpus& c = corpus();
  double expatSeconds = 0, oursSeconds = 0;
  for (auto _ : state) {
    double t0 = threadCpuSeconds();
    for (const auto& m : c.messages) {
      XML_Parser p = XML_ParserCreateNS(nullptr, '\xFF');
      XML_SetElementHandler(p, noStart, noEnd);
      XML_SetCharacterDataHandler(p, noText);
      auto status = XML_Parse(p, m->body.data(), static_cast<int>(m->body.size()), 1);
      benchmark::DoNotOptimize(status);
      XML_ParserFree(p);
    }
    double t1 = threadCpuSeconds();
    for (const auto& m : c.messages) {
      auto msg = UnmarshalElexonData(m);
      auto json = EncodeRowsJson(msg.value().Body);
      benchmark::DoNotOptimize(json);
    }
    double t2 = threadCpuSeconds();
    expatSeconds += t1 - t0;
    oursSeconds += t2 - t1;
  }
  const double bytes = static_cast<double>(state.iterations() * c.bytes);
  state.counters["expat_MBps"] = bytes / expatSeconds / 1e6;
  state.counters["parse_encode_MBps"] = bytes / oursSeconds / 1e6;
  state.counters["ratio"] = oursSeconds / expatSeconds;
  state.counters["docs"] = static_cast<double>(c.messages.size());
  std::size_t smallest = SIZE_MAX, largest = 0;
  for (const auto& m : c.messages) {
    smallest = std::min(smallest, m->body.size());
    largest = std::max(largest, m->body.size());
  }
  state.counters["min_doc_bytes"] = static_cast<double>(smallest);
  state.counters["max_doc_bytes"] = static_cast<double>(largest);
  state.counters["avg_doc_bytes"] = static_cast<double>(c.bytes) / static_cast<double>(c.messages.size());
}
BENCHMARK(BM_SideBySide);

// Ten generated documents of each of the 59 flows, sizes drawn from the
// feed's mix (tests/support/flow_documents.h), same seed every run.
const Corpus& allFlowsCorpus() {
  static const Corpus c = [] {
    Corpus out;
    testing::FlowDocuments generate(2026);
    for (int round = 0; round < 10; ++round) {
      for (const loading::FlowRecord& flow : loading::Catalogue()) {
        auto m = std::make_shared<bmrs::Message>();
        m->body = generate.Document(flow, generate.MixedSize());
        m->headers = {{"message-id", "ID:bmrs-1"}, {"type", flow.name}, {"timestamp", "1623767415123"}};
        out.bytes += static_cast<std::int64_t>(m->body.size());
        out.messages.push_back(std::move(m));
      }
    }
    return out;
  }();
  return c;
}

// The passes stay out of line so that callgrind can count each alone
// (--toggle-collect, bench/transform/instructions.sh).
[[gnu::noinline]] double expatPass(const Corpus& c) {
  const double t0 = threadCpuSeconds();
  for (const auto& m : c.messages) {
    XML_Parser p = XML_ParserCreateNS(nullptr, '\xFF');
    XML_SetElementHandler(p, noStart, noEnd);
    XML_SetCharacterDataHandler(p, noText);
    auto status = XML_Parse(p, m->body.data(), static_cast<int>(m->body.size()), 1);
    benchmark::DoNotOptimize(status);
    XML_ParserFree(p);
  }
  return threadCpuSeconds() - t0;
}

// Parsing into rows, and with encode also the rows JSON.
double oursPass(const Corpus& c, bool encode) {
  const double t0 = threadCpuSeconds();
  for (const auto& m : c.messages) {
    auto msg = UnmarshalElexonData(m);
    if (encode) {
      auto json = EncodeRowsJson(msg.value().Body);
      benchmark::DoNotOptimize(json);
    }
    benchmark::DoNotOptimize(msg);
  }
  return threadCpuSeconds() - t0;
}

[[gnu::noinline]] double rowsPass(const Corpus& c) { return oursPass(c, false); }
[[gnu::noinline]] double rowsJsonPass(const Corpus& c) { return oursPass(c, true); }

void corpusCounters(benchmark::State& state, const Corpus& c) {
  std::vector<std::size_t> sizes;
  std::size_t rows = 0;
  for (const auto& m : c.messages) {
    sizes.push_back(m->body.size());
    rows += UnmarshalElexonData(m).value().Body.size();
  }
  std::sort(sizes.begin(), sizes.end());
  state.counters["docs"] = static_cast<double>(sizes.size());
  state.counters["median_doc_bytes"] = static_cast<double>(sizes[sizes.size() / 2]);
  state.counters["under_512_share"] =
      static_cast<double>(std::lower_bound(sizes.begin(), sizes.end(), 512) - sizes.begin()) /
      static_cast<double>(sizes.size());
  state.counters["max_doc_bytes"] = static_cast<double>(sizes.back());
  state.counters["rows_per_doc"] = static_cast<double>(rows) / static_cast<double>(sizes.size());
}

// All 59 flows: expat alone, parsing into rows, and parsing plus the rows
// JSON, alternating pass by pass in one loop, each timed by this thread's
// CPU clock. The ratios are the figures to read.
void BM_AllFlowsSideBySide(benchmark::State& state) {
  const Corpus& c = allFlowsCorpus();
  double expat = 0, rows = 0, rowsJson = 0;
  for (auto _ : state) {
    expat += expatPass(c);
    rows += rowsPass(c);
    rowsJson += rowsJsonPass(c);
  }
  const double bytes = static_cast<double>(state.iterations() * c.bytes);
  state.counters["expat_MBps"] = bytes / expat / 1e6;
  state.counters["rows_MBps"] = bytes / rows / 1e6;
  state.counters["rows_json_MBps"] = bytes / rowsJson / 1e6;
  state.counters["ratio_rows"] = rows / expat;
  state.counters["ratio_rows_json"] = rowsJson / expat;
  corpusCounters(state, c);
}
BENCHMARK(BM_AllFlowsSideBySide);

// The encoder alone, on rows parsed once.
void BM_EncodeRowsJson(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::vector<Row>> bodies;
  for (const auto& m : c.messages) bodies.push_back(UnmarshalElexonData(m).value().Body);
  std::int64_t out = 0;
  for (auto _ : state) {
    for (const auto& rows : bodies) {
      auto json = EncodeRowsJson(rows);
      out += static_cast<std::int64_t>(json->size());
      benchmark::DoNotOptimize(json);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
  state.counters["json_bytes_per_xml_byte"] =
      static_cast<double>(out) / static_cast<double>(state.iterations() * c.bytes);
}
BENCHMARK(BM_EncodeRowsJson);

// IRIS bodies of 20 BOALF records (about 9 KB): split into records, and
// the subscriber frame made from them.
void BM_ParseIrisRecords(benchmark::State& state) {
  const std::string body = bench::BoalfBody(20, 1);
  for (auto _ : state) {
    auto records = ParseIrisRecords(body);
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseIrisRecords);

void BM_EncodeIrisPayload(benchmark::State& state) {
  const std::string body = bench::BoalfBody(20, 1);
  const auto records = ParseIrisRecords(body).value();
  for (auto _ : state) {
    auto frame = EncodeIrisPayload(records, "BOALF", "0f8fad5b-d9cb-469f-a165-70867728950e");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_EncodeIrisPayload);

}  // namespace
}  // namespace voltarine::transform

BENCHMARK_MAIN();
