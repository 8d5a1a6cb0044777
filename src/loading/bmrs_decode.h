// Decoding a message's rows into records of one flow.
//
// The rules are those of the rows JSON (transform/rows_json.h) in which the
// rows travel to subscribers, applied to the rows as the JSON would carry
// them, so that the database and subscribers see the same message. Each key
// of a row, in key order, fills the record field whose JSON key equals it
// exactly, else the first field, in record order, whose JSON key equals it
// ignoring case; other keys are ignored, and a later key wins over an earlier
// one. By the JSON type of the value:
// - text fields take strings; null leaves them empty;
// - integer and decimal fields take only strings holding the number
//   (-?digits; decimals also a fraction and exponent); a bare number, an empty
//   string or anything else is an error; null or "null" leaves them 0;
// - timestamp fields hand the raw JSON value to the Elexon time reader;
// - an object or array for a field is an error; a null row is all zero.
// Fields a row lacks keep their zero value (empty text, 0, the zero time),
// so no written column is ever NULL.
//
// DecodeRows applies them to parsed rows (transform/rows.h): text values are
// JSON strings holding the text as the rows JSON reads back (bytes that are
// not UTF-8 become U+FFFD), maps are objects and lists are arrays. The
// RecordDecoder is the rule set itself, for any reader of rows.
//
// Pure functions; safe from any thread. Errors are texts for people.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "loading/bmrs_catalogue.h"
#include "transform/rows.h"

namespace voltarine::loading {

// One decoded record: the parameter text of every written column (all fields
// but ID, in table order). CreatedAt and UpdatedAt are empty when the row did
// not give them (the zero time); the insert fills them in.
struct DecodedRow {
  std::vector<std::string> values;
};

// The JSON type of a value in a row.
enum class JsonType { Null, Bool, Number, Unsigned, String, Object, Array };

// The type's name in errors: "null", "boolean", "number", "string", ...
const char* JsonTypeName(JsonType type);

// What a value does to its field: nothing (nullopt), or the field's new text.
using FieldUpdate = std::optional<std::string>;

// The records of one flow, built one after another by the rules above.
class RecordDecoder {
 public:
  explicit RecordDecoder(const FlowRecord& record);

  const FlowRecord& record() const { return record_; }
  // Starts the next record with every field at its zero value.
  void StartRecord() { records_.push_back(zero_); }
  std::size_t count() const { return records_.size(); }

  // The field index (in record().fields) a key fills, or -1.
  int Match(std::string_view key) const;
  // What a value of the given type does to a field of the current record;
  // text is the content of a string, else the literal. Errors name the field
  // and the record's number.
  [[nodiscard]] Result<FieldUpdate> Decode(int field, JsonType type, std::string_view text) const;
  void Apply(int field, FieldUpdate update);
  // Decode, then Apply.
  [[nodiscard]] Status Assign(int field, JsonType type, std::string_view text);

  std::vector<DecodedRow> TakeRecords() { return std::move(records_); }

 private:
  const FlowRecord& record_;
  DecodedRow zero_;
  std::vector<DecodedRow> records_;
};

[[nodiscard]] Result<std::vector<DecodedRow>> DecodeRows(const FlowRecord& record,
                                                         const std::vector<transform::Row>& rows);

// The shortest plain decimal text (no exponent) that reads back as v:
// 49.98, 1000000000000000000000, 0.0000001.
std::string FormatDecimal(double v);

// The text of an instant as PostgreSQL timestamptz input, in UTC with
// microseconds ("2021-06-15 14:30:00.000000+00").
std::string FormatInstant(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace voltarine::loading
