// Timestamp fields through the feed's own time type.
#include "loading/bmrs_timestamp.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "transform/elexon_time.h"

namespace voltarine::loading {
namespace {

// The text as a JSON string, as the rows JSON decoder's library writes it.
std::string QuotedJsonString(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

Result<std::string> TimestampParam(std::string_view rawJson) {
  transform::ElexonTime t;
  if (Status read = t.UnmarshalJSON(rawJson); !read) return Fail(read.error());
  return t.Value();
}

Result<std::string> TimestampTextParam(std::string_view text) {
  // A text that JSON writes with escapes keeps them inside its quotes, which
  // the reader sees: such a text goes the whole way.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (!plain) return TimestampParam(QuotedJsonString(text));
  transform::ElexonTime t;
  if (Status read = t.UnmarshalText(text); !read) return Fail(read.error());
  return t.Value();
}

const std::string& ZeroTimestampParam() {
  static const std::string zero = transform::ElexonTime().Value();
  return zero;
}

}  // namespace voltarine::loading
