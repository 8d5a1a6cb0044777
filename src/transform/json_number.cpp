/*
 * Splits a JSON number's text into digit runs and an exponent, then derives how many digits its
 * value has on each side of the point, without converting it. The storability tests compare those
 * counts with fixed limits. The digit runs are views into the caller's text, which must outlive
 * the Decimal.
 */
#include "transform/json_number.h"

#include <algorithm>
#include <limits>

#include "core/ascii.h"

namespace voltarine::transform {
namespace {

// Digits after the point that numeric keeps at most, and before it.
constexpr long long kMaxScale = 16383;
constexpr long long kMaxWeight = 131072;

}  // namespace

Decimal ReadDecimal(std::string_view text) {
  Decimal d;
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::size_t start = i;
  while (i < text.size() && IsAsciiDigit(text[i])) ++i;
  d.intDigits = text.substr(start, i - start);
  if (i < text.size() && text[i] == '.') {
    d.integerLiteral = false;
    start = ++i;
    while (i < text.size() && IsAsciiDigit(text[i])) ++i;
    d.fracDigits = text.substr(start, i - start);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    d.integerLiteral = false;
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Capping at each digit keeps the product within long long however long the exponent is, and
    // the cap still exceeds the limit NumericStorable tests.
    for (; i < text.size(); ++i) d.exponent = std::min(kExponentCap, d.exponent * 10 + (text[i] - '0'));
    if (negative) d.exponent = -d.exponent;
  }
  for (char c : d.intDigits) {
    if (c != '0') break;
    ++d.leadingZeros;
  }
  if (d.leadingZeros == d.intDigits.size()) {
    for (char c : d.fracDigits) {
      if (c != '0') break;
      ++d.leadingZeros;
    }
  }
  d.zero = d.leadingZeros == d.intDigits.size() + d.fracDigits.size();
  // For 0.005 this gives 1 - 3 + 0 = -2; for 12.5e3 it gives 2 - 0 + 3 = 5, with scale max(0, 1 -
  // 3) = 0.
  d.weight = static_cast<long long>(d.intDigits.size()) - static_cast<long long>(d.leadingZeros) + d.exponent;
  d.scale = std::max(0LL, static_cast<long long>(d.fracDigits.size()) - d.exponent);
  return d;
}

bool NumericStorable(const Decimal& d) {
  constexpr long long kMaxExponent = std::numeric_limits<int>::max() / 2;
  if (d.exponent >= kMaxExponent || d.exponent <= -kMaxExponent) return false;
  // Zero is exempt from the weight limit but not from the scale limit: 0e200000 passes, 0e-20000
  // does not.
  return d.scale <= kMaxScale && (d.zero || d.weight <= kMaxWeight);
}

bool NumericStorable(std::string_view text) {
  // Without an exponent, a text of at most kMaxScale bytes has at most as
  // many digits on either side of the point.
  const bool exponent = text.find_first_of("eE") != std::string_view::npos;
  if (!exponent && text.size() <= static_cast<std::size_t>(kMaxScale)) return true;
  return NumericStorable(ReadDecimal(text));
}

}  // namespace voltarine::transform
