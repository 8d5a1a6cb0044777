// Generated BMRS documents for every flow of the catalogue, for tests and
// benchmarks: a msgGrp with the flow and pubTs, one or more msg elements
// holding a unit id and some of the flow's fields shared by their rows, and
// rows holding the flow's other fields, indented as the feed writes them.
//
// A document is grown row by row up to a target size; MixedSizes gives the
// size mix of the feed (median about 1.8 KB, a fifth under 512 bytes, none
// over 20 KB). With faults, values are sometimes of the wrong form for
// their field, keys differ in case, fields repeat or hold elements, and some
// come as attributes: what the decoder must refuse or take alike however the
// rows reach it.
//
// Deterministic for a given seed. Header only; not thread-safe per generator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loading/bmrs_catalogue.h"

namespace voltarine::testing {

class FlowDocuments {
 public:
  explicit FlowDocuments(unsigned seed, bool faults = false) : rng_(seed), faults_(faults) {}

  // A document of the flow of about targetBytes (at least one row).
  std::string Document(const loading::FlowRecord& flow, std::size_t targetBytes) {
    std::string xml = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msgGrp>\n  <flow>{}</flow>\n"
        "  <pubTs>2021-06-15 14:{:02}:{:02}:GMT</pubTs>\n",
        flow.name, Pick(60), Pick(60));
    const std::vector<const loading::Field*> own = OwnFields(flow);
    const std::size_t sharedCount = own.size() > 3 ? 1 + Pick(2) : 0;
    const int msgs = 1 + static_cast<int>(Pick(3) == 0 ? Pick(3) : 0);
    for (int m = 0; m < msgs; ++m) {
      xml += fmt::format("  <msg>\n    <bmUnitID>T_UNIT-{}</bmUnitID>\n", Pick(900) + 1);
      for (std::size_t i = 0; i < sharedCount; ++i) xml += Element(*own[i], "    ");
      const std::size_t msgTarget = targetBytes * static_cast<std::size_t>(m + 1) / static_cast<std::size_t>(msgs);
      do {
        xml += Row(std::span(own).subspan(sharedCount));
      } while (xml.size() + 24 < msgTarget);
      xml += "  </msg>\n";
    }
    return xml + "</msgGrp>\n";
  }

  // A size drawn from the feed's mix.
  std::size_t MixedSize() {
    const auto band = Pick(10);
    if (band < 3) return 250 + Pick(262);  // small ones (some outgrow 512 bytes at one row)
    if (band < 9) return 1000 + Pick(2000);  // the bulk, around 1.8 KB
    return 3000 + Pick(17000);               // the large tail, to 20 KB
  }

 private:
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  static std::vector<const loading::Field*> OwnFields(const loading::FlowRecord& flow) {
    std::vector<const loading::Field*> out;
    for (const auto& f : flow.fields) {
      if (f.name.size() <= 3 && f.name != "ID") out.push_back(&f);  // the flow's own codes
    }
    return out;
  }

  std::string GoodValue(loading::FieldKind kind) {
    switch (kind) {
      case loading::FieldKind::Integer: return std::to_string(static_cast<long>(Pick(2000)) - 100);
      case loading::FieldKind::Decimal: return fmt::format("{}.{:03}", static_cast<long>(Pick(2000)) - 500, Pick(1000));
      case loading::FieldKind::Timestamp:
        return fmt::format("2021-06-{:02} {:02}:{:02}:00:GMT", 1 + Pick(28), Pick(24), Pick(2) * 30);
      default: return Pick(4) == 0 ? "T" : fmt::format("E_UNIT-{}", Pick(99));
    }
  }

  std::string FaultyValue() {
    static const char* kOdd[] = {"",      "abc", "null", "1e3", " 7", "-",      "2021-06-15",
                                 "1.5",   "+1",  "NaN",  "\xc3\xa9\xe2\x80\xa8", "a&amp;b&lt;", "99999999999999999999"};
    return kOdd[Pick(std::size(kOdd))];
  }

  std::string Element(const loading::Field& f, const char* indent) {
    std::string key = f.jsonKey;
    if (faults_ && Pick(25) == 0) std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    const std::string value = faults_ && Pick(12) == 0 ? FaultyValue() : GoodValue(f.kind);
    if (faults_ && Pick(60) == 0) return fmt::format("{}<{}><x>{}</x></{}>\n", indent, key, value, key);
    std::string out = fmt::format("{}<{}>{}</{}>\n", indent, key, value, key);
    if (faults_ && Pick(60) == 0) out += out;  // a repeated field becomes a list
    return out;
  }

  std::string Row(std::span<const loading::Field* const> fields) {
    std::string out = "    <row";
    std::size_t first = 0;
    if (faults_ && !fields.empty() && Pick(8) == 0) {  // the first field as an attribute
      out += fmt::format(" {}=\"{}\"", fields[0]->jsonKey, GoodValue(fields[0]->kind));
      first = 1;
    }
    out += ">\n";
    for (std::size_t i = first; i < fields.size(); ++i) out += Element(*fields[i], "      ");
    return out + "    </row>\n";
  }

  std::mt19937 rng_;
  bool faults_;
};

}  // namespace voltarine::testing
