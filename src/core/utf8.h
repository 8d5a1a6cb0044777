// UTF-8 sequences: how long the valid sequence at a position is.
//
// The one validator of the program: the JSON readers and writers of
// transform/ (the rows JSON escapes bytes that are not part of valid UTF-8;
// the IRIS records reader refuses them) and the ledger's texts (a message id
// that is not UTF-8 is stored by its digest). Valid means RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF. Inline because its
// callers run it once per non-ASCII character. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace voltarine {

// Length of the valid multi-byte UTF-8 sequence starting at s[i] (2 to 4),
// or 0 when the byte there does not start one (ASCII bytes included).
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the character at s[i]: 1 for an ASCII byte other than NUL, else
// as Utf8SequenceLength (0: NUL, or not valid UTF-8 there).
inline std::size_t Utf8CharacterLength(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 0x01 && c <= 0x7F) return 1;
  return Utf8SequenceLength(s, i);
}

}  // namespace voltarine
