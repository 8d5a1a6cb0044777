// A JSON number's text taken apart, and whether PostgreSQL's numeric (and so
// jsonb, which stores its numbers as numeric) can hold it.
//
// The text must be a valid JSON number (-?digits(.digits)?([eE][+-]?digits)?);
// nothing is checked. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace voltarine::transform {

struct Decimal {
  bool integerLiteral = true;  // no fraction, no exponent
  bool zero = true;
  std::string_view intDigits, fracDigits;
  long long exponent = 0;  // saturated at +-kExponentCap
  long long weight = 0;    // digits before the point of the value (negative for 0.00x)
  long long scale = 0;     // digits after the point as numeric keeps them
  std::size_t leadingZeros = 0;

  // The k-th significant digit ('0' past the end).
  char Significant(std::size_t k) const {
    k += leadingZeros;
    if (k < intDigits.size()) return intDigits[k];
    k -= intDigits.size();
    return k < fracDigits.size() ? fracDigits[k] : '0';
  }
};

inline constexpr long long kExponentCap = 4'000'000'000LL;

Decimal ReadDecimal(std::string_view text);

// What PostgreSQL's numeric input takes: an exponent below INT_MAX / 2 in
// size, at most 16383 digits after the point, at most 131072 before it.
bool NumericStorable(const Decimal& d);

// NumericStorable of the number's text, without taking apart a number too
// short to break a limit.
bool NumericStorable(std::string_view text);

}  // namespace voltarine::transform
