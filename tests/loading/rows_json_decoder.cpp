// Rows JSON to flow records, read as a stream of JSON events so that keys are
// seen in document order (duplicates included).
#include "loading/rows_json_decoder.h"

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace voltarine::loading {
namespace {

using Json = nlohmann::json;

// The JSON event handler (nlohmann's SAX interface). Depth 0 is outside the
// body, 1 inside the array, 2 inside a row object; deeper values belong to
// keys that match no field and are skipped.
class RowsReader {
 public:
  explicit RowsReader(const FlowRecord& record) : decoder_(record) {}

  std::vector<DecodedRow> TakeRows() { return decoder_.TakeRecords(); }
  const std::optional<Error>& error() const { return error_; }

  // --- SAX events ---
  bool null() { return Scalar(JsonType::Null, "null"); }
  bool boolean(bool b) { return Scalar(JsonType::Bool, b ? "true" : "false"); }
  // nlohmann reports negative integers here and non-negative ones through number_unsigned, so -7
  // reaches Assign as Number and 7 as Unsigned.
  bool number_integer(std::int64_t v) { return Scalar(JsonType::Number, std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) { return Scalar(JsonType::Unsigned, std::to_string(v)); }
  // The raw text is passed on instead of the parsed double, so the digits stay as the document
  // wrote them: 1.50 arrives as "1.50".
  bool number_float(double, const std::string& raw) { return Scalar(JsonType::Number, raw); }
  bool string(std::string& s) { return Scalar(JsonType::String, s); }
  bool binary(Json::binary_t&) { return Fault(Error("unexpected binary value")); }
  bool start_object(std::size_t) { return Open(JsonType::Object); }
  bool start_array(std::size_t) { return Open(JsonType::Array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  // Keys count only directly inside a row. In {"zz":{"DP":"1"}}, where zz matches no field, the
  // inner DP is met at depth 3 and leaves field_ at -1, so a nested key cannot fill a column of
  // the row.
  bool key(std::string& k) {
    if (depth_ == 2) field_ = decoder_.Match(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fault(Error(e.what()));
  }

 private:
  const std::string& name() const { return decoder_.record().name; }

  // Keeps the first error. Returning false makes sax_parse stop at once, so no later event runs.
  bool Fault(Error e) {
    if (!error_) error_.emplace(std::move(e));
    return false;
  }

  bool Open(JsonType type) {
    if (depth_ == 0) {
      if (type == JsonType::Object) return Fault(Error(fmt::format("cannot decode a JSON object into a list of {} rows", name())));
    } else if (depth_ == 1) {
      if (type == JsonType::Array) {
        // The count is read before StartRecord, so adding one gives the position counted from 1 of
        // the row being refused.
        return Fault(Error(fmt::format("cannot decode a JSON array into {} row {}", name(), decoder_.count() + 1)));
      }
      decoder_.StartRecord();
    } else if (depth_ == 2 && field_ >= 0) {
      Status s = decoder_.Assign(field_, type, {});
      return s ? true : Fault(s.error());
    }
    ++depth_;
    return true;
  }

  // Coming back to depth 2 ends a nested value, and its key must not claim another one. Closing a
  // row needs no reset, since the next row's key event sets field_ before its value comes.
  bool Close() {
    --depth_;
    if (depth_ == 2) field_ = -1;
    return true;
  }

  bool Scalar(JsonType type, std::string_view text) {
    if (depth_ == 0) {
      if (type == JsonType::Null) return true;  // no rows
      return Fault(Error(fmt::format("cannot decode a JSON {} into a list of {} rows", JsonTypeName(type), name())));
    }
    if (depth_ == 1) {
      if (type == JsonType::Null) {
        // A null row still starts a record with no field assigned, just as {} does.
        decoder_.StartRecord();
        return true;
      }
      return Fault(Error(fmt::format("cannot decode a JSON {} into {} row {}", JsonTypeName(type), name(),
                                     decoder_.count() + 1)));
    }
    if (depth_ > 2 || field_ < 0) return true;
    const int index = field_;
    // Cleared before Assign so that one key takes exactly one value. The index is copied first
    // because Assign needs it.
    field_ = -1;
    Status s = decoder_.Assign(index, type, text);
    return s ? true : Fault(s.error());
  }

  RecordDecoder decoder_;
  int depth_ = 0;
  int field_ = -1;  // field the next value at depth 2 fills (-1: none)
  std::optional<Error> error_;
};

}  // namespace

Result<std::vector<DecodedRow>> DecodeRows(const FlowRecord& record, std::string_view jsonBody) {
  RowsReader reader(record);
  bool ok = false;
  // The handlers run inside sax_parse, so an exception thrown while a value is assigned also
  // surfaces here and becomes a failed Result.
  try {
    ok = Json::sax_parse(jsonBody.begin(), jsonBody.end(), &reader);
  } catch (const std::exception& e) {
    return Failf("cannot decode {} rows: {}", record.name, e.what());
  }
  if (!ok || reader.error()) {
    return Fail(reader.error() ? *reader.error() : Error("cannot decode " + record.name + " rows"));
  }
  return reader.TakeRows();
}

Result<DecodedMessage> DecodeMessage(std::string_view messageType, std::string_view jsonBody) {
  const FlowRecord* record = FindFlow(messageType);
  DecodedMessage message{.messageType = std::string(messageType), .record = record, .rows = {}};
  // A flow without a record succeeds with no rows and its body is never parsed, so even malformed
  // JSON passes here. The null record tells the saving step that there is nothing to store.
  if (!record) return message;
  try {
    auto rows = DecodeRows(*record, jsonBody);
    if (!rows) return Fail(rows.error().WithKind(ErrorKind::kMessageContent));
    message.rows = std::move(*rows);
    return message;
  } catch (const std::exception& e) {
    return Failf(ErrorKind::kMessageContent, "error storing {} rows: {}", record->name, e.what());
  }
}

}  // namespace voltarine::loading
