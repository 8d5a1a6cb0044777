// Timestamp fields through the feed's own time type.
#include "loading/bmrs_timestamp.h"

#include "transform/elexon_time.h"

namespace voltarine::loading {

Result<std::string> TimestampParam(std::string_view rawJson) {
  transform::ElexonTime t;
  if (Status read = t.UnmarshalJSON(rawJson); !read) return Fail(read.error());
  return t.Value();
}

const std::string& ZeroTimestampParam() {
  static const std::string zero = transform::ElexonTime().Value();
  return zero;
}

}  // namespace voltarine::loading
