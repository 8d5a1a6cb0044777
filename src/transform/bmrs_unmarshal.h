// Message parsing: one BMRS message into a BmrsMessage.
//
// Every message of the push topic carries one XML document and a few STOMP
// headers. UnmarshalElexonData reads the document (bmrs_xml_reader.h), flattens it
// into rows and takes the message's id, type (the flow name) and creation time
// from the headers. A document of the expected shape
//   <msgGrp><flow/><pubTs/><msg>...common fields...<row>...</row>...</msg>...</msgGrp>
// gives one row per row element (or one per msg without rows), each carrying
// its own fields, the children of its msg and the metadata flow, pubTs and
// messageId. For a key given at several levels the metadata wins over a msg
// child, which wins over the row's own field. The children of a msg and the
// metadata are held once per msg and shared by its rows (rows.h), so a
// message's rows take memory in proportion to its size. A document whose root is not
// msgGrp gives one row: the document map itself.
//
// Called by the receiver, one message at a time; keeps no state. Failures are
// error values: the XML reader's error, the header's integer error, or a
// document of the msgGrp shape whose parts have another form.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bmrs/message.h"
#include "core/result.h"
#include "transform/rows.h"

namespace voltarine::transform {

struct BmrsMessage {
  std::shared_ptr<const bmrs::Message> RawMessage;  // kept for ACK/NACK
  std::string MessageID;                            // first "message-id" header, or empty
  std::string MessageType;                          // first "type" header (the flow name), or empty
  std::chrono::sys_seconds CreationTime;            // "timestamp" header, whole seconds
  std::vector<Row> Body;                            // the rows, in document order
};

[[nodiscard]] Result<BmrsMessage> UnmarshalElexonData(std::shared_ptr<const bmrs::Message> msg);

// The rows of a document map (as ReadXml gives it).
[[nodiscard]] Result<std::vector<Row>> extractRecordsFromRawMessage(Map document, const bmrs::Message& msg);
// flow, pubTs and messageId of a msgGrp map; fails when flow or pubTs is
// missing or is not text.
[[nodiscard]] Result<Map> extractMetaDataFromRawMessage(const Map& msgGrp, const bmrs::Message& msg);
// The rows of one msg map (metadata already copied in); fails when a row is
// text rather than a map of fields.
[[nodiscard]] Result<std::vector<Row>> extractRowsFromMsg(Map msg);

// The "timestamp" header's milliseconds as whole seconds since 1970,
// truncated toward zero; fails unless the text is a signed 64-bit decimal.
[[nodiscard]] Result<std::chrono::sys_seconds> parseCreationTime(std::string_view millis);

}  // namespace voltarine::transform
