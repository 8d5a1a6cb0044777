// The packed rows JSON: how the subscriber queue stores the rows JSON of a
// large message, with the pieces its rows repeat held once.
//
// The rows of one msg share fields (the msg's own children and the flow,
// pubTs and messageId), and the rows JSON repeats each of them, encoded, in
// every row object: on a message of many rows with a long shared field the
// JSON is tens of times the size of the XML. EncodeRowsForQueue keeps the
// plain rows JSON (rows_json.h) for a message of fewer than kPackFromRows
// rows and otherwise writes it packed; PackedJsonReader gives back the exact
// bytes of the rows JSON, a bounded piece at a time, so that neither the
// receiver nor the subscriber server ever holds the whole text.
//
// Packed bytes, all lengths and numbers unsigned LEB128:
//   kPackedJsonMagic (starts with a NUL byte, which no JSON text does);
//   the count of pieces, then each piece as its length and its bytes (one
//   member `"key":value` of a shared field, as encoded in a row object);
//   then, to the end, steps: 2n means the next n bytes are literal text, 2i+1
//   means piece i.
//
// Stateless functions, thread-safe. A reader is used by one thread at a time
// and views the bytes it was opened on, which must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "transform/rows.h"

namespace voltarine::transform {

inline constexpr std::string_view kPackedJsonMagic{"\0VPJ1", 5};
inline constexpr std::size_t kPackFromRows = 1000;

// The rows JSON of rows, packed when there are kPackFromRows rows or more.
// Fails as EncodeRowsJson does.
[[nodiscard]] Result<std::string> EncodeRowsForQueue(const std::vector<Row>& rows);

// The rows JSON of rows, always packed (EncodeRowsForQueue's large case).
[[nodiscard]] Result<std::string> EncodeRowsPacked(const std::vector<Row>& rows);

// True when stored starts with kPackedJsonMagic.
bool IsPackedJson(std::string_view stored);

class PackedJsonReader {
 public:
  // Checks the whole of packed (magic, pieces, every step in bounds) once,
  // so that reading cannot fail. Errors are of kind kQueueFailure.
  [[nodiscard]] static Result<PackedJsonReader> Open(std::string_view packed);

  // The size of the whole text.
  std::size_t size() const { return size_; }
  bool done() const { return next_ >= steps_.size() && pending_.empty(); }

  // Appends the next bytes of the text to out, at most max of them (at least
  // one while any remain); returns how many.
  std::size_t Read(std::string& out, std::size_t max);

 private:
  PackedJsonReader() = default;

  std::vector<std::string_view> pieces_;
  std::string_view steps_;
  std::size_t next_ = 0;      // offset in steps_ of the next step
  std::string_view pending_;  // what is left of the step being read
  std::size_t size_ = 0;
};

}  // namespace voltarine::transform
