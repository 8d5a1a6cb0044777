// Parsed rows to flow records, by the rules of bmrs_decode.h.
#include <string>
#include <unordered_map>

#include "loading/bmrs_decode.h"
#include "transform/rows_json.h"

namespace voltarine::loading {
namespace {

using transform::Value;

// A value as the rows JSON carries it: its type and, for text, the text a
// JSON reader gets back.
struct AsJson {
  JsonType type;
  std::string_view text;
};

AsJson ToJson(const Value& value, std::string& scratch) {
  if (const transform::Text* text = value.AsText()) {
    return {JsonType::String, transform::JsonReadBack(*text, scratch)};
  }
  return {value.AsMap() ? JsonType::Object : JsonType::Array, {}};
}

// The records of one message. The fields a msg shares with all its rows are
// decoded once: a successful decoding depends only on the field and the
// value, so it holds for every row of the msg.
class RowsDecoder {
 public:
  explicit RowsDecoder(const FlowRecord& record) : decoder_(record) {}

  Status Add(const transform::Row& row) {
    if (row.shared.get() != sharedOf_) {
      sharedOf_ = row.shared.get();
      decodedShared_.clear();
    }
    decoder_.StartRecord();
    Status status = Ok();
    transform::ForEachField(row, [&](std::string_view key, const Value& value, bool fromShared) {
      const int field = decoder_.Match(key);
      if (field < 0) return true;
      status = fromShared ? AssignShared(field, value) : Assign(field, value);
      return status.has_value();
    });
    return status;
  }

  std::vector<DecodedRow> TakeRecords() { return decoder_.TakeRecords(); }

 private:
  Status Assign(int field, const Value& value) {
    const AsJson v = ToJson(value, scratch_);
    return decoder_.Assign(field, v.type, v.text);
  }

  Status AssignShared(int field, const Value& value) {
    auto known = decodedShared_.find(&value);
    if (known == decodedShared_.end()) {
      const AsJson v = ToJson(value, scratch_);
      auto update = decoder_.Decode(field, v.type, v.text);
      if (!update) return Fail(update.error());
      known = decodedShared_.emplace(&value, std::move(*update)).first;
    }
    decoder_.Apply(field, known->second);
    return Ok();
  }

  RecordDecoder decoder_;
  const transform::Map* sharedOf_ = nullptr;
  std::unordered_map<const Value*, FieldUpdate> decodedShared_;
  std::string scratch_;
};

}  // namespace

Result<std::vector<DecodedRow>> DecodeRows(const FlowRecord& record, const std::vector<transform::Row>& rows) {
  RowsDecoder decoder(record);
  for (const transform::Row& row : rows) {
    if (Status s = decoder.Add(row); !s) return Fail(s.error());
  }
  return decoder.TakeRecords();
}

}  // namespace voltarine::loading
