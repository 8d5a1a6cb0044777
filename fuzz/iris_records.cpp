// Fuzz target: an IRIS message body through the records reader, the
// subscriber frame and the dataset tables' column rules.
//
// Checks beside the sanitizers: the reader agrees with nlohmann/json on what
// is JSON (a body it takes is JSON; a short JSON array of objects it takes);
// each record keeps as many fields as the object has distinct keys; the frame
// is itself a body of as many records, and encoding its records again gives
// the same bytes (the frame is in its canonical form). Every field's value
// goes through the type rule and the fit of every column kind. What the
// reader notes that jsonb cannot hold agrees with a plain scan of the
// record's text for the first \u0000 or number out of numeric's range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "loading/dataset_columns.h"
#include "transform/iris_records.h"
#include "transform/json_number.h"

using namespace voltarine;

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// The first thing in a record's valid JSON text that jsonb cannot hold, by
// a scan of its own: a backslash only occurs inside a string, and a '-' or a
// digit outside strings starts a number.
transform::JsonbObstacle ScanForObstacle(std::string_view raw) {
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inString) {
      if (c == '"') inString = false;
      if (c != '\\') continue;
      if (raw.substr(i + 1, 5) == "u0000") return {transform::JsonbObstacleKind::kNulEscape, i, 6};
      ++i;  // the escaped character
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < raw.size() && std::string_view("-+.eE0123456789").find(raw[end]) != std::string_view::npos) ++end;
    if (!transform::NumericStorable(transform::ReadDecimal(raw.substr(i, end - i)))) {
      return {transform::JsonbObstacleKind::kNumberOutOfRange, i, end - i};
    }
    i = end - 1;
  }
  return {};
}

void TouchColumnRules(const transform::IrisRecord& record) {
  const transform::JsonbObstacle scanned = ScanForObstacle(record.raw);
  const transform::JsonbObstacle& noted = record.jsonbObstacle;
  if (scanned.kind != noted.kind || scanned.at != noted.at || scanned.size != noted.size) Broken("jsonb obstacle");
  if (loading::CheckJsonbStorable(record).has_value() != (noted.kind == transform::JsonbObstacleKind::kNone)) {
    Broken("jsonb check");
  }
  for (const transform::IrisField field : record.fields()) {
    const std::string column = loading::ColumnNameFor(field.name);
    if (column.empty() || column.size() > 63 || column.find('\0') != std::string::npos) Broken("column name");
    if (field.kind == transform::JsonKind::kNull) continue;
    (void)loading::TypeForValue(field);
    constexpr std::uint32_t kOids[] = {25, 1043, 1042, 1700, 21, 23, 20, 700, 701, 16, 1082, 1184, 1114, 114, 3802};
    for (std::uint32_t oid : kOids) {
      std::string param;
      (void)loading::FitValue(field, loading::TypeFromCatalogue(oid, -1, "t"), param);
      (void)loading::FitValue(field, loading::TypeFromCatalogue(oid, ((5 << 16) | 2) + 4, "t"), param);
    }
  }
}

// What nlohmann/json says of a text. It has no verdict on a text holding
// NUL (which it takes for the end of its input) or a number beyond a double
// (which it refuses, and JSON allows).
struct Verdict {
  enum Kind { kJson, kNotJson, kNoVerdict } kind;
  nlohmann::json doc;
};

Verdict NlohmannVerdict(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {Verdict::kNoVerdict, {}};
  try {
    return {Verdict::kJson, nlohmann::json::parse(text.begin(), text.end())};
  } catch (const nlohmann::json::out_of_range&) {
    return {Verdict::kNoVerdict, {}};
  } catch (const nlohmann::json::exception&) {
    return {Verdict::kNotJson, {}};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto records = transform::ParseIrisRecords(body);
  const std::string_view plain = body.starts_with("\xEF\xBB\xBF") ? body.substr(3) : body;
  if (records && plain.find('\0') != std::string_view::npos) Broken("took a body holding NUL");
  const Verdict other = NlohmannVerdict(plain);
  if (records && other.kind == Verdict::kNotJson) Broken("took a body that is not JSON");
  if (!records && other.kind == Verdict::kJson && size < 512) {
    bool arrayOfObjects = other.doc.is_array();
    for (const auto& element : other.doc) arrayOfObjects = arrayOfObjects && element.is_object();
    if (arrayOfObjects) Broken("refused a short JSON array of objects");
  }
  if (!records) return 0;

  for (std::size_t i = 0; i < records->size(); ++i) {
    if (other.kind == Verdict::kJson) {
      if (other.doc.size() != records->size()) Broken("record count");
      if (other.doc[i].size() != (*records)[i].fieldCount()) Broken("field count");
    }
    TouchColumnRules((*records)[i]);
  }

  auto frame = transform::EncodeIrisPayload(*records, "BOALF", "m\"1");
  if (!frame) Broken("frame of parsed records");
  auto again = transform::ParseIrisRecords(*frame);
  if (!again || again->size() != records->size()) Broken("frame is not a body of the same records");
  auto reframed = transform::EncodeIrisPayload(*again, "BOALF", "m\"1");
  if (!reframed || *reframed != *frame) Broken("frame is not canonical");
  return 0;
}
