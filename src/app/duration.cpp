/*
 * Turns duration text into a nanosecond count in one pass from left to right. Each round of the
 * loop takes a number and its unit off the front of the text, looks the unit up in a table of
 * nanosecond factors and adds the product to a running total. The sums are unsigned but held to
 * the signed 64-bit maximum, so the final cast cannot change the value.
 */
#include "app/duration.h"
#include "core/ascii.h"

#include <cstdint>
#include <limits>

namespace voltarine::app {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  // Quotes the untouched copy, because text shrinks as it is parsed.
  auto invalid = [&] { return Failf("time: invalid duration \"{}\"", original); };
  if (!text.empty() && text.front() == '-') {
    return Failf("time: negative duration \"{}\" is not allowed", original);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Zero is the one number accepted without a unit; "+0" also ends here, while "00" fails for its
  // missing unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    // The number: whole part, then an optional fraction.
    std::uint64_t whole = 0;
    bool overflow = false;
    std::size_t digits = 0;
    while (!text.empty() && IsAsciiDigit(text.front())) {
      auto digit = static_cast<std::uint64_t>(text.front() - '0');
      // Tests before multiplying, so whole never passes kMax; the remaining digits are still
      // consumed.
      if (whole > (kMax - digit) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + digit;
      text.remove_prefix(1);
      ++digits;
    }
    std::uint64_t fraction = 0, scale = 1;
    std::size_t fractionDigits = 0;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && IsAsciiDigit(text.front())) {
        // Digits beyond nanosecond precision of an hour do not matter.
        if (scale <= kMax / 100) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(text.front() - '0');
          scale *= 10;
        }
        text.remove_prefix(1);
        ++fractionDigits;
      }
    }
    if (digits == 0 && fractionDigits == 0) return invalid();
    if (overflow) return invalid();

    // The unit: everything up to the next digit or '.'.
    std::size_t unitLength = 0;
    while (unitLength < text.size() && !IsAsciiDigit(text[unitLength]) && text[unitLength] != '.') ++unitLength;
    // The scan stops at a digit or point, so "1m30s" yields "m" first, and a space or inner sign
    // becomes part of an unknown unit name.
    if (unitLength == 0) return Failf("time: missing unit in duration \"{}\"", original);
    std::string_view unitName = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) return Failf("time: unknown unit \"{}\" in duration \"{}\"", unitName, original);

    if (whole > kMax / unit->nanoseconds) return invalid();
    std::uint64_t part = whole * unit->nanoseconds;
    if (fraction > 0) {
      // fraction/scale of a unit; the product stays in range since
      // fraction < scale and both are bounded above.
      long double extra = static_cast<long double>(fraction) * static_cast<long double>(unit->nanoseconds) /
                          static_cast<long double>(scale);
      // For "1.5h", fraction 5 and scale 10 add 1,800,000,000,000 to 3,600,000,000,000; anything
      // below a nanosecond is cut off. The addition cannot wrap, as part is at most kMax and extra
      // is less than an hour.
      part += static_cast<std::uint64_t>(extra);
      if (part > kMax) return invalid();
    }
    // Compares by subtraction so that the sum itself cannot overflow.
    if (total > kMax - part) return invalid();
    total += part;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace voltarine::app
