// The rows JSON: the bytes in which the rows of one message travel on.
//
// The receiver encodes a message's rows with EncodeRowsJson; the subscriber
// queue stores the bytes and subscribers receive them unchanged, so the exact
// bytes are an interface (the database's records follow the same view of the
// rows, loading/bmrs_decode.h):
//   - one JSON array, one object per row in order; nested maps are objects
//     and lists are arrays by the same rules;
//   - object members sorted by key in ascending byte order;
//   - no whitespace between tokens;
//   - in strings: " and \ escaped, \n \r \t as short escapes, other control
//     characters as \u00XX (lower-case hex), <, > and & as \u003c, \u003e,
//     \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that is
//     not part of valid UTF-8 as \ufffd (one per byte).
//
// Stateless and thread-safe. Fails only when nesting exceeds kMaxJsonDepth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "transform/rows.h"

namespace voltarine::transform {

inline constexpr std::size_t kMaxJsonDepth = 512;

[[nodiscard]] Result<std::string> EncodeRowsJson(const std::vector<Row>& rows);

// Appends one member of a row object, `"key":value`, to out. False when
// value nests deeper than kMaxJsonDepth (null is written at that depth).
bool AppendJsonMember(std::string& out, std::string_view key, const Value& value);

// Appends s as a JSON string (quotes included) to out, escaped as above.
void AppendJsonString(std::string& out, std::string_view s);

// The text a JSON reader gets back from AppendJsonString(s): s itself, or,
// when s holds bytes that are not part of valid UTF-8, s with each of them
// replaced by U+FFFD, written into scratch.
std::string_view JsonReadBack(std::string_view s, std::string& scratch);

}  // namespace voltarine::transform
