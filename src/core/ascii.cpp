// ASCII case folding; see ascii.h for the contract.
#include "core/ascii.h"

#include <cstddef>

namespace voltarine {
namespace {

// The test uses literal ranges, so each byte of a multi-byte UTF-8 sequence passes through
// unchanged; 'Q' becomes 'Q' - 'A' + 'a' = 'q'.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle the answer, and the loop can index b
  // by a's positions.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace voltarine
