// Decoding a message's rows JSON into records of one flow.
//
// The body is one JSON array of row objects (or null: no rows). Each key of a
// row fills the record field whose JSON key equals it exactly, else the first
// field, in record order, whose JSON key equals it ignoring case; other keys
// are ignored, and a later occurrence of a key wins over an earlier one.
// - text fields take JSON strings (escapes resolved); null leaves them empty;
// - integer and decimal fields take only JSON strings holding the number
//   (-?digits; decimals also a fraction and exponent); a bare number, an empty
//   string or anything else is an error; null or "null" leaves them 0;
// - timestamp fields hand the raw JSON value to the Elexon time reader;
// - an object or array for a field is an error; a null row is all zero.
// Fields a row lacks keep their zero value (empty text, 0, the zero time),
// so no written column is ever NULL.
//
// Pure functions; safe from any thread. Errors are texts for people.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "loading/catalogue.h"

namespace voltarine::loading {

// One decoded record: the parameter text of every written column (all fields
// but ID, in table order). CreatedAt and UpdatedAt are empty when the row did
// not give them (the zero time); the insert fills them in.
struct DecodedRow {
  std::vector<std::string> values;
};

[[nodiscard]] Result<std::vector<DecodedRow>> DecodeRows(const FlowRecord& record,
                                                         std::string_view jsonBody);

// The shortest plain decimal text (no exponent) that reads back as v:
// 49.98, 1000000000000000000000, 0.0000001.
std::string FormatDecimal(double v);

// The text of an instant as PostgreSQL timestamptz input, in UTC with
// microseconds ("2021-06-15 14:30:00.000000+00").
std::string FormatInstant(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace voltarine::loading
