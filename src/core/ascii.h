// ASCII classes and case folding: the digit test and hex digits' values that
// every reader of numbers, escapes and timestamps uses, and the folding of
// names that protocols and formats compare without regard to case (an XML
// encoding name, a host, a JSON key, a product name).
//
// Only the letters A-Z and a-z are folded and only 0-9 (and a-f, A-F for
// hex) are digits; every other byte, UTF-8 included, stays as it is,
// whatever the process's locale (unlike std::isdigit and std::tolower).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace voltarine {

// Whether c is one of 0-9.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The hex digits, lower case, by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of the hex digit c (0-9, a-f, A-F), or -1 when c is none.
constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text with A-Z made a-z.
std::string AsciiLower(std::string_view text);

// text with a-z made A-Z.
std::string AsciiUpper(std::string_view text);

// True when a and b have the same length and differ only in the case of
// ASCII letters.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace voltarine
