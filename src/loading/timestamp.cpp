#include "loading/timestamp.h"

namespace voltarine::loading {

// Stand-in until the Elexon time type is available to this library.
Result<std::string> TimestampParam(std::string_view rawJson) {
  if (rawJson == "null" || rawJson == "\"null\"") return ZeroTimestampParam();
  return Fail("Elexon timestamps are not available in this build");
}

const std::string& ZeroTimestampParam() {
  static const std::string zero = "0001-01-01 00:00:00 UTC";
  return zero;
}

}  // namespace voltarine::loading
