// Fuzz target: a BMRS message body (and optionally its timestamp header)
// through the XML reader, message parsing and the rows JSON encoder; every
// text value of the rows is also read as an Elexon timestamp.
//
// Input: "#<timestamp header>\n<body>" when it starts with '#', else the whole
// input is the body and the timestamp header is "1623767415123".
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <time.h>

#include "bmrs/message.h"
#include "transform/elexon_time.h"
#include "transform/rows_json.h"
#include "transform/bmrs_unmarshal.h"
#include "transform/bmrs_xml_reader.h"

using namespace voltarine;
using namespace voltarine::transform;

namespace {

void touchTimestamps(const Value& v, int depth) {
  if (depth > 4) return;
  if (const Text* value = v.AsText()) {
    const std::string text(value->view());
    if (auto t = ParseTimestamp(text)) {
      (void)FormatTimestamp(*t);
      (void)t->Value();
      (void)t->MarshalJSON();
    }
    ElexonTime e;
    (void)e.UnmarshalJSON(text);  // errors are expected here
    (void)e.Scan(DbValue{text});
    return;
  }
  if (const Map* m = v.AsMap()) {
    for (const auto& [k, child] : *m) touchTimestamps(child, depth + 1);
    return;
  }
  for (const Value& child : *v.AsList()) touchTimestamps(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Europe/London", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string timestamp = "1623767415123";
  if (input.starts_with('#')) {
    std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) nl = input.size();
    timestamp = std::string(input.substr(1, nl - 1));
    input.remove_prefix(nl < input.size() ? nl + 1 : nl);
  }

  auto msg = std::make_shared<bmrs::Message>();
  msg->body = std::string(input);
  msg->headers = {{"message-id", "ID:fuzz"}, {"type", "FUZZ"}, {"timestamp", timestamp}};

  auto parsed = UnmarshalElexonData(msg);
  if (parsed) {
    auto json = EncodeRowsJson(parsed->Body);
    if (json && (json->empty() || json->front() != '[' || json->back() != ']')) std::abort();
    for (const Row& row : parsed->Body) {
      ForEachField(row, [](std::string_view, const Value& v, bool) { return touchTimestamps(v, 0), true; });
    }
  }
  // The timestamp forms straight from the input too.
  (void)ParseTimestamp(input.substr(0, 64));
  (void)ParseTimestampWithoutTimeZone(input.substr(0, 64));
  return 0;
}
