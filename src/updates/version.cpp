/*
 * Turns release texts into numbers that can be compared. IsNewer parses both texts with
 * ParseVersion, which cuts them with Split and reads each number through ParseInt8, and then
 * compares the two GetHash values. A text that cannot be read gives an error instead of an answer.
 */
#include "updates/version.h"

#include <cctype>
#include <vector>

#include "core/ascii.h"

namespace voltarine::updates {
namespace {

// Returns at least one piece, even for an empty text, so callers may index piece 0 unchecked. The
// pieces are views into text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A signed decimal that must fit 8 bits: optional sign, at least one digit.
// The error texts are those of the usual integer reader.
Result<std::int8_t> ParseInt8(std::string_view piece) {
  auto syntax = [&] { return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", piece); };
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  int value = 0;
  bool outOfRange = false;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) return syntax();
    // Past the limit value stops growing, so a long digit string cannot overflow int. The loop
    // still runs on, because "999x" is to be a syntax error, not a range error.
    if (!outOfRange) {
      value = value * 10 + (c - '0');
      // 128 is let through until the sign is applied: "-128" fits, "128" is refused below.
      if (value > 128) outOfRange = true;
    }
  }
  if (negative) value = -value;
  if (outOfRange || value > 127 || value < -128) {
    return Failf("strconv.ParseInt: parsing \"{}\": value out of range", piece);
  }
  return static_cast<std::int8_t>(value);
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  Version version;
  std::vector<std::string_view> parts = Split(text, '-');
  if (parts.size() >= 2) {
    std::vector<std::string_view> suffix = Split(parts.back(), '.');
    version.ExtrasIdentifier = std::string(suffix[0]);
    if (suffix.size() < 2) {
      return Failf("invalid version \"{}\": the label \"{}\" has no number", text, suffix[0]);
    }
    auto number = ParseInt8(suffix[1]);
    if (!number) return std::unexpected(number.error());
    version.ExtrasNumber = *number;
  }
  std::vector<std::string_view> main = Split(parts[0], '.');
  std::int8_t* fields[] = {&version.Major, &version.Minor, &version.Patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= main.size()) {
      return Failf("invalid version \"{}\": expected three numbers (major.minor.patch)", text);
    }
    auto number = ParseInt8(main[i]);
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
  }
  return version;
}

double Version::GetHash() const {
  const std::string label = AsciiLower(ExtrasIdentifier);
  int rank = 3;
  if (label == "alpha") rank = 1;
  if (label == "beta") rank = 2;
  constexpr double k1 = 127.0, k2 = k1 * 127, k3 = k2 * 127, k4 = k3 * 127, k5 = k4 * 127;
  // 1.0.0-beta.2 adds 2*16129 + 2*127 = 32512 to the shared major part, 1.0.0 adds 3*16129 =
  // 48387, so the release wins. The sums stay far below 2^53, where a double is still exact for
  // whole numbers.
  return Major * k5 + Minor * k4 + Patch * k3 + rank * k2 + ExtrasNumber * k1;
}

Result<bool> LatestVersion::IsNewer(std::string_view currentVersion) const {
  auto latest = ParseVersion(Name);
  if (!latest) return std::unexpected(latest.error());
  auto current = ParseVersion(currentVersion);
  if (!current) return std::unexpected(current.error());
  return latest->GetHash() > current->GetHash();
}

}  // namespace voltarine::updates
