// Message parsing: from the document map to rows.
#include "transform/bmrs_unmarshal.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "transform/bmrs_xml_reader.h"

namespace voltarine::transform {
namespace {

// Flattens a parsed document into rows by descending msgGrp, msg and row. Each level hands its map
// down by move, and metadata is taken from msgGrp once, then copied into each msg before that msg
// is split, so it becomes part of what the rows share. Since an element that occurs once is a
// plain value and a repeated one is a List, both msg and row are handled in either form. The first
// failure ends the whole message, and no partial rows are returned.
const char* kindOf(const Value& v) {
  if (v.AsText()) return "text";
  if (v.AsMap()) return "an element with attributes or children";
  return "a repeated element";
}

// Returns a copy, since the map is const. An empty element passes as empty text, but one with an
// attribute is a Map and fails.
Result<Text> metadataText(const Map& msgGrp, std::string_view name) {
  auto it = msgGrp.find(name);
  if (it == msgGrp.end()) return Failf("malformed BMRS message: msgGrp has no {}", name);
  const Text* text = it->value.AsText();
  if (text == nullptr) return Failf("malformed BMRS message: {} is {}, not text", name, kindOf(it->value));
  return *text;
}

// One msg element with the metadata copied in, then its rows.
Status appendMsgRows(Value& msg, const Map& metadata, std::vector<Row>& rows) {
  Map* m = msg.AsMap();
  if (m == nullptr) return Failf("malformed BMRS message: msg is {}, not an element with children", kindOf(msg));
  // Must come before the split: extractRowsFromMsg moves everything but row into the shared map,
  // so a later copy would miss the rows.
  CopyMapToMap(*m, metadata, {});
  auto msgRows = extractRowsFromMsg(std::move(*m));
  if (!msgRows) return Fail(msgRows.error());
  // The first msg's rows are taken whole; a later msg's are moved in behind
  // them in one step.
  if (rows.empty()) {
    rows = std::move(*msgRows);
  } else {
    rows.insert(rows.end(), std::make_move_iterator(msgRows->begin()), std::make_move_iterator(msgRows->end()));
  }
  return Ok();
}

}  // namespace

Result<Map> extractMetaDataFromRawMessage(const Map& msgGrp, const bmrs::Message& msg) {
  auto flow = metadataText(msgGrp, "flow");
  if (!flow) return Fail(flow.error());
  auto pubTs = metadataText(msgGrp, "pubTs");
  if (!pubTs) return Fail(pubTs.error());
  // In key order: flow, messageId, pubTs.
  std::vector<Field> metadata;
  metadata.reserve(3);
  metadata.push_back(Field{"flow", Value{std::move(*flow)}});
  metadata.push_back(Field{"messageId", Value{Text(msg.Header("message-id"))}});
  metadata.push_back(Field{"pubTs", Value{std::move(*pubTs)}});
  return Map::FromSorted(std::move(metadata));
}

Result<std::vector<Row>> extractRowsFromMsg(Map msg) {
  auto rowEntry = msg.find("row");
  if (rowEntry == msg.end()) return std::vector<Row>{Row(std::move(msg))};
  // Moved out before the erase, which destroys the entry that rowEntry points at.
  Value rowValue = std::move(rowEntry->value);
  msg.erase(rowEntry);

  List single;
  List* list = rowValue.AsList();
  // A lone row is wrapped in a one-entry list so that one path serves both cases. The pointer
  // refers to a local either way, so single and rowValue must outlive the loops below.
  if (list == nullptr) {
    single.push_back(std::move(rowValue));
    list = &single;
  }
  // Checks every row before the first is moved, so the std::get<Map> below cannot throw.
  for (const Value& row : *list) {
    if (row.AsMap() == nullptr) {
      return Failf("malformed BMRS message: row is {}, not an element with fields", kindOf(row));
    }
  }
  // Every entry of msg except row, held once for all its rows.
  auto common = std::make_shared<const Map>(std::move(msg));
  std::vector<Row> rows;
  rows.reserve(list->size());
  for (Value& row : *list) rows.emplace_back(std::get<Map>(std::move(row.v)), common);
  return rows;
}

Result<std::vector<Row>> extractRecordsFromRawMessage(Map document, const bmrs::Message& msg) {
  auto groupEntry = document.find("msgGrp");
  if (groupEntry == document.end()) return std::vector<Row>{Row(std::move(document))};
  Map* msgGrp = groupEntry->value.AsMap();
  if (msgGrp == nullptr) {
    return Failf("malformed BMRS message: msgGrp is {}, not an element with children", kindOf(groupEntry->value));
  }
  auto metadata = extractMetaDataFromRawMessage(*msgGrp, msg);
  if (!metadata) return Fail(metadata.error());

  auto msgEntry = msgGrp->find("msg");
  if (msgEntry == msgGrp->end()) return Fail("malformed BMRS message: msgGrp has no msg");
  std::vector<Row> rows;
  if (List* list = msgEntry->value.AsList()) {
    for (Value& one : *list) {
      if (Status s = appendMsgRows(one, *metadata, rows); !s) return Fail(s.error());
    }
  } else if (Status s = appendMsgRows(msgEntry->value, *metadata, rows); !s) {
    return Fail(s.error());
  }
  return rows;
}

Result<std::chrono::sys_seconds> parseCreationTime(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A bare "+" or "-" ends here, as does an empty or absent header. Error texts quote at most 40
  // characters of it.
  if (digits.empty()) return Failf("parsing timestamp header \"{}\": invalid syntax", text.substr(0, 40));
  // Accumulate as a negative number: its range holds the most negative value.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("parsing timestamp header \"{}\": invalid syntax", text.substr(0, 40));
    const int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. Division truncates toward
    // zero, which for negatives gives the smallest v that still fits: after -922337203685477580 a
    // digit 8 reaches the minimum exactly, while a 9 raises the limit to -922337203685477579 and
    // is refused.
    if (v < (kMin + d) / 10) return Failf("parsing timestamp header \"{}\": value out of range", text.substr(0, 40));
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 fails while the same digits
    // behind a minus sign pass.
    if (v == kMin) return Failf("parsing timestamp header \"{}\": value out of range", text.substr(0, 40));
    v = -v;
  }
  // 1500 gives 1 and -1500 gives -1.
  return std::chrono::sys_seconds{std::chrono::seconds{v / 1000}};
}

Result<BmrsMessage> UnmarshalElexonData(std::shared_ptr<const bmrs::Message> msg) {
  if (msg == nullptr) return Fail("no message to parse");
  auto document = ReadXml(msg->body);
  if (!document) return Fail(document.error());
  auto rows = extractRecordsFromRawMessage(std::move(*document), *msg);
  if (!rows) return Fail(rows.error());
  auto created = parseCreationTime(msg->Header("timestamp"));
  if (!created) return Fail(created.error());
  BmrsMessage out;
  out.MessageID = std::string(msg->Header("message-id"));
  out.MessageType = std::string(msg->Header("type"));
  out.CreationTime = *created;
  out.Body = std::move(*rows);
  // Moved last, because the header reads above still go through msg.
  out.RawMessage = std::move(msg);
  return out;
}

}  // namespace voltarine::transform
