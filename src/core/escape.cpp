// Backslash escapes of single bytes; see escape.h for the contract.
#include "core/escape.h"

namespace voltarine {

bool AppendEscape(std::string& out, char c, std::span<const ByteEscape> table) {
  for (const ByteEscape& escape : table) {
    if (escape.byte == c) {
      out += escape.text;
      return true;
    }
  }
  return false;
}

}  // namespace voltarine
