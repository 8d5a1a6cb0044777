// IRIS records: the JSON body of one IRIS message split into its records,
// and the subscriber frame made from them.
//
// An IRIS message's body holds records of one dataset, each a JSON object in
// the Insights API's format. ReadIrisBody takes every form a body may have:
//   - a JSON array of records ("array");
//   - a single record, one JSON object ("object");
//   - a JSON string literal whose content is either of those, unescaped
//     once ("string-wrapped array", "string-wrapped object"): the form
//     Elexon's own clients unwrap, "[{\"dataset\":\"FREQ\",...}]";
// each optionally after a UTF-8 byte-order mark and whitespace. The records
// it gives are the unwrapped ones (a record's raw bytes are the object's
// text, never the escaped string). A string whose content is another string,
// or anything else, is an error of kind kMessageContent: "the body is not a
// JSON array, a JSON object or a JSON string holding either", "the body's
// JSON string holds another JSON string, not records", "the body's JSON
// string: invalid JSON at byte 1: ..." (an escape that does not decode),
// "in the body's JSON string: record 2 is not a JSON object".
//
// ParseIrisRecords reads the plain array form alone. It checks the
// whole body (RFC 8259 JSON, UTF-8, nesting at most kMaxJsonDepth) and keeps,
// for each record, its bytes exactly as received and its top-level members:
//   - in first-seen order; a repeated name keeps its first position and
//     takes its last value;
//   - name: the member name, unescaped;
//   - kind: the JSON kind of the value;
//   - text: for a number its own text as received ("1.50", "-2E+3"), for a
//     string its unescaped text (which may hold NUL from \u0000), "true" or
//     "false", for an object or an array its raw bytes as received
//     (whitespace included), empty for null.
// A UTF-8 byte-order mark ahead of the array is skipped. Anything else that
// is not a JSON array of objects is an error of kind kMessageContent whose
// text says why: "the body is not a JSON array", "record 3 is not a JSON
// object" (records are counted from 1), "invalid JSON at byte 17: ...",
// "invalid UTF-8 at byte 40", "JSON nesting deeper than 512 at byte 9000".
// Escapes of lone UTF-16 surrogates (\ud800 without its pair) are refused as
// invalid JSON, since no UTF-8 text can hold them.
//
// As it reads a record, the reader also notes the first thing in it (in
// byte order, names and nested values included) that PostgreSQL's jsonb
// cannot hold: an escaped NUL (\u0000) in a string, or a number outside the
// range of numeric (transform/json_number.h). The record is read all the
// same; the loader refuses it (loading/dataset_columns.h) without reading
// its text again.
//
// EncodeIrisPayload: the subscriber frame of one message. Its exact bytes
// are an interface (subscribers receive them unchanged):
//   - one JSON array, one object per record in order;
//   - each object holds the record's members plus "flow" (the dataset name)
//     and "messageId" (the message id, "" when it has none), which replace
//     members of the same names;
//   - members sorted by key in ascending byte order, at every level of
//     nesting (a repeated key inside a nested object keeps its last value);
//   - no whitespace between tokens;
//   - strings (keys included) escaped exactly as the rows JSON
//     (transform/rows_json.h, AppendJsonString); numbers as their own text;
//     arrays keep their order.
// It fails (kind kMessageContent) only when a record's nested value is not
// valid JSON or nests deeper than kMaxJsonDepth, which cannot happen for
// records made by ParseIrisRecords. Numbers and true/false are written as
// their texts are: a record made by hand must hold valid ones.
//
// Stateless and thread-safe; exceptions never leave these functions except
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "transform/rows_json.h"  // kMaxJsonDepth, the escaping of strings

namespace voltarine::transform {

enum class JsonKind : std::uint8_t { kNull, kBoolean, kNumber, kString, kObject, kArray };

// One top-level member of a record, as views into the record that gave it
// (valid while that record lives, is not changed and holds its raw bytes).
struct IrisField {
  std::string_view name;
  JsonKind kind = JsonKind::kNull;
  std::string_view text;
};

enum class JsonbObstacleKind { kNone, kNulEscape, kNumberOutOfRange };

// The first thing in a record that jsonb cannot hold, where it is in the
// record's raw bytes.
struct JsonbObstacle {
  JsonbObstacleKind kind = JsonbObstacleKind::kNone;
  std::size_t at = 0;    // its first byte in raw
  std::size_t size = 0;  // its bytes (the escape's six, the number's own)
};

// A record's members are kept as places: in raw when their text is the
// bytes received (names and strings without escapes, numbers, nested
// values), else in one buffer of the record's own holding the unescaped
// texts; so that a record costs little more than its bytes. Reading its
// fields needs raw: while raw is moved out (the loader lends it to its
// statements), fields() must not be read.
class IrisRecord {
 public:
  IrisRecord() = default;
  // A record of the bytes rawText and the given members, each kept as a
  // place in raw when its text lies within rawText, else copied.
  IrisRecord(std::string_view rawText, std::span<const IrisField> fields, JsonbObstacle obstacle = {});
  IrisRecord(std::string_view rawText, std::initializer_list<IrisField> fields)
      : IrisRecord(rawText, std::span<const IrisField>(fields.begin(), fields.size())) {}

  std::string raw;  // the record's bytes exactly as received
  JsonbObstacle jsonbObstacle = {};

  // The top-level members, in first-seen order, as IrisField views: a
  // range to iterate or index.
  class Fields {
   public:
    class iterator {
     public:
      IrisField operator*() const { return record_->Field(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator==(const iterator&) const = default;

     private:
      friend class Fields;
      iterator(const IrisRecord* record, std::size_t i) : record_(record), i_(i) {}
      const IrisRecord* record_;
      std::size_t i_;
    };
    iterator begin() const { return {record_, 0}; }
    iterator end() const { return {record_, record_->members_.size()}; }
    std::size_t size() const { return record_->members_.size(); }
    IrisField operator[](std::size_t i) const { return record_->Field(i); }

   private:
    friend class IrisRecord;
    explicit Fields(const IrisRecord* record) : record_(record) {}
    const IrisRecord* record_;
  };
  Fields fields() const { return Fields(this); }
  std::size_t fieldCount() const { return members_.size(); }

 private:
  struct Place {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Member {
    Place name;
    Place text;
    JsonKind kind = JsonKind::kNull;
    bool nameOwn = false;  // the name is in own_, not in raw
    bool textOwn = false;
  };

  IrisField Field(std::size_t i) const;
  // Whether text is not empty and does not lie within rawText.
  static bool Outside(std::string_view rawText, std::string_view text);
  // Where text is kept: in raw when it lies within rawText, else in own_.
  Place Keep(std::string_view rawText, std::string_view text, bool& own);

  std::vector<Member> members_;
  std::string own_;  // unescaped texts that are not the bytes received
};

enum class IrisBodyForm { kArray, kObject, kWrappedArray, kWrappedObject };

// "array", "object", "string-wrapped array", "string-wrapped object".
std::string_view IrisBodyFormName(IrisBodyForm form);

struct IrisBody {
  IrisBodyForm form = IrisBodyForm::kArray;
  std::vector<IrisRecord> records;
  // The string-wrapped forms: the text the body's JSON string held (the
  // file IRIS sent, as the IRIS Archive keeps it); empty otherwise.
  std::string unwrapped = {};
};

[[nodiscard]] Result<IrisBody> ReadIrisBody(std::string_view body);

[[nodiscard]] Result<std::vector<IrisRecord>> ParseIrisRecords(std::string_view body);

[[nodiscard]] Result<std::string> EncodeIrisPayload(const std::vector<IrisRecord>& records,
                                                    std::string_view dataset, std::string_view messageId);

}  // namespace voltarine::transform
